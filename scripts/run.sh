#!/usr/bin/env bash
# README command (a): install, build, start the device simulator (a bridge with a controller on
# which two fingers keep stroking) and TouchBench against it. Press "Console" to connect and watch
# the decoded touch lines.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Before anything is installed or built: without a display there is nothing to show.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display here. Run it under a virtual one:  xvfb-run -a scripts/run.sh" >&2
  exit 2
fi
"$top/scripts/setup.sh"
# Only what the demo runs (TouchBench carries FirmLift and CapView V2, so they come along); the
# tests, fuzzers and benchmarks are built by scripts/test.sh.
BUILD_TARGETS="touchbench tavrin-devsim" "$top/scripts/build.sh" "$top/build"
bin=$top/build/bin
rundir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/tavrin-demo.XXXXXX")
sock=$rundir/devsim.sock
"$bin/tavrin-devsim" --scenario "${TAVRIN_SCENARIO:-bridge-stroke}" --socket "$sock" &
devsim=$!
trap 'kill "$devsim" 2>/dev/null; wait "$devsim" 2>/dev/null; rm -rf "$rundir"' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
# The demo keeps its own settings, with the console's command and receive windows switched on.
demo=$top/build/demo
mkdir -p "$demo"
if [ ! -f "$demo/TouchBenchPara.ini" ]; then
  printf '[SETTING]\nSetting=91\nConsole=88\nDraw=89\nSend=93\nReceive=82\nLines=83\nRate=86\nCode=160\n' \
    >"$demo/TouchBenchPara.ini"
fi
TAVRIN_PROGRAM_DIR=$demo TAVRIN_HID=sim:$sock "$bin/touchbench"

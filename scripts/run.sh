#!/usr/bin/env bash
# README command (a): install, build, start the device simulator (a bridge with a controller on
# which two fingers keep stroking) and TouchBench against it, with all six feature buttons
# (Setting, Console, Drawing, CapView, FW Upgrade, CapView V2), each served by the controller.
# Press "Console" to connect and watch the decoded touch lines; FW Upgrade takes the sample
# firmware demo-firmware.hex (in build-demo/demo). TAVRIN_SCENARIO=<name> starts another scenario
# (tavrin-devsim --list).
#   scripts/run.sh [--help]
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
top=$(cd "$(dirname "$0")/.." && pwd)
# Before anything is installed or built: without a display there is nothing to show.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display here. Run it under a virtual one:  xvfb-run -a scripts/run.sh" >&2
  exit 2
fi
"$top/scripts/setup.sh"
# Only what the demo runs (TouchBench carries FirmLift and CapView V2, so they come along), in a
# build of its own made for speed (optimised lightly, no debug information, unity builds of the
# targets of many sources): on a fresh clone of a 2-core machine the window is up in under three
# minutes. The tests, fuzzers and benchmarks are built by scripts/test.sh in build/.
BUILD_TARGETS="touchbench tavrin-devsim" "$top/scripts/build.sh" "$top/build-demo" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_UNITY=ON
bin=$top/build-demo/bin
# Qt wants a private runtime folder; a root session under xvfb-run has none (Qt would warn).
ownruntime=
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  ownruntime=$(mktemp -d "/tmp/tavrin-runtime.XXXXXX")
  export XDG_RUNTIME_DIR=$ownruntime
fi
rundir=$(mktemp -d "$XDG_RUNTIME_DIR/tavrin-demo.XXXXXX")
sock=$rundir/devsim.sock
"$bin/tavrin-devsim" --scenario "${TAVRIN_SCENARIO:-demo}" --socket "$sock" &
devsim=$!
trap 'kill "$devsim" 2>/dev/null; wait "$devsim" 2>/dev/null; rm -rf "$rundir" ${ownruntime:+"$ownruntime"}' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
# The demo keeps its own settings (sim/demo/TouchBenchPara.ini): all six feature buttons, the
# console's command and receive windows, FW Upgrade with Online-Programming and Programming. A
# seed of an older demo (three buttons, or no online programming) is replaced.
demo=$top/build-demo/demo
mkdir -p "$demo"
if [ ! -f "$demo/TouchBenchPara.ini" ] || grep -q '^Code=160' "$demo/TouchBenchPara.ini" ||
  ! grep -q '^Online_Programming=' "$demo/TouchBenchPara.ini"; then
  cp "$top/sim/demo/TouchBenchPara.ini" "$demo/TouchBenchPara.ini"
fi
# The sample firmware beside the settings: FW Upgrade's file box opens in this folder.
cp "$top/sim/firmware/demo-firmware.hex" "$demo/"
echo "run.sh: TouchBench on the simulated controller; sample firmware for FW Upgrade: $demo/demo-firmware.hex" >&2
cd "$demo"
TAVRIN_PROGRAM_DIR=$demo TAVRIN_HID=sim:$sock "$bin/touchbench"

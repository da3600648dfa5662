#!/usr/bin/env bash
# README command (a): install, build, start the device simulator with its default scenario
# and run the main program against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
bin=$top/build/bin
rundir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/tavrin-demo.XXXXXX")
sock=$rundir/devsim.sock
"$bin/tavrin-devsim" --scenario "${TAVRIN_SCENARIO:-bridge}" --socket "$sock" &
devsim=$!
trap 'kill "$devsim" 2>/dev/null; wait "$devsim" 2>/dev/null; rm -rf "$rundir"' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
TAVRIN_HID=sim:$sock "$bin/tavrin" list

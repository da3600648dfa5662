#!/usr/bin/env bash
# One device, one user at a time, through tavrin-devsim in real time: a second program is refused
# with the holder's name (status 10); the upgrade hand-off passes the lock to FirmLift, which keeps
# it when the program that started it is killed, so a re-run cannot start a second write.
set -euo pipefail
devsim=$1
tavrin=$2
firmlift=$3
dir=$(mktemp -d)
cleanup() {
  kill "$sim" 2>/dev/null || true
  pkill -P $$ 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$dir XDG_STATE_HOME=$dir/state TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_PROGRAM_DIR=$dir
sock=$dir/s.sock
"$devsim" --scenario bridge-region --socket "$sock" >"$dir/devsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
info() {  # status of `tavrin info`, its last line in $dir/info.last
  local s=0
  "$tavrin" --sim "$sock" info >"$dir/info.out" 2>&1 || s=$?
  tail -1 "$dir/info.out" >"$dir/info.last"
  echo "$s"
}
# A monitor holds the device: info is refused, naming it; afterwards info gets it.
"$tavrin" --sim "$sock" monitor --seconds 4 >"$dir/monitor.out" 2>&1 &
monitor=$!
# Probed only once the monitor has the device (a probe before would take it first).
for _ in $(seq 600); do [ -s "$dir/monitor.out" ] && break; sleep 0.05; done
[ "$(info)" = 10 ]
grep -q "^tavrin: sim-hid-0: in use by tavrin monitor (pid $monitor)$" "$dir/info.last"
wait "$monitor"
[ "$(info)" = 0 ]
# The hand-off: FirmLift holds the device through the write; a kill -9 of the program that
# started it leaves FirmLift writing alone, and a re-run is refused until it has ended.
cp "$(dirname "$0")/../../sim/firmware/demo-firmware.hex" "$dir/fw.hex"
"$tavrin" --sim "$sock" upgrade program "$dir/fw.hex" --firmlift "$firmlift" >"$dir/up.out" 2>&1 &
upgrade=$!
# Probed once FirmLift reports its writing (its progress in the gauge lines).
for _ in $(seq 1200); do grep -q "^gauge: [1-9]" "$dir/up.out" && break; sleep 0.05; done
[ "$(info)" = 10 ] || { cat "$dir/up.out" "$dir/info.out"; exit 1; }
grep -q 'in use by firmlift (pid' "$dir/info.last"
kill -9 "$upgrade"
wait "$upgrade" 2>/dev/null || true
status=0
"$tavrin" --sim "$sock" upgrade program "$dir/fw.hex" --firmlift "$firmlift" >"$dir/again.out" 2>&1 || status=$?
[ "$status" = 10 ] || { cat "$dir/again.out"; exit 1; }
grep -q 'in use by firmlift (pid' "$dir/again.out"
# FirmLift finishes alone; then the device is free.
for _ in $(seq 120); do [ "$(info)" = 0 ] && break; sleep 0.5; done
[ "$(info)" = 0 ] || { echo "the device stayed locked:"; cat "$dir/info.last"; ps -ef | grep -c '[f]irmlift'; exit 1; }
echo "device lock: ok"

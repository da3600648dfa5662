#!/usr/bin/env bash
# The real programs against each other: tavrin-devsim serving, tavrin list as a client,
# with a protocol trace written meanwhile.
set -euo pipefail
devsim=$1
tavrin=$2
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$devsim" --scenario bridge --socket "$sock" >"$dir/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
out=$(TAVRIN_HID=sim:$sock TAVRIN_TRACE=$dir/trace.txt "$tavrin" list)
echo "$out"
grep -q 'PID 0x0003.*"TAVRIN I2C Bridge."' <<<"$out"
out2=$("$tavrin" --sim "$sock" list)
[ "$out" = "$out2" ]
if [ -s "$dir/trace.txt" ]; then
  ! grep -vE '^[0-9]+ (OUT|IN)( [0-9A-F]{2})+$' "$dir/trace.txt"
fi
kill -TERM "$pid"
wait "$pid"
grep -q 'stopped' "$dir/devsim.log"
[ ! -e "$sock" ]
echo "devsim end-to-end: ok"

#!/usr/bin/env bash
# CapView V2's acquisition through tavrin-devsim in real time: `tavrin cdc capture` against a
# scenario, N runs in a row (default 10) of FRAMES frames each (default 30), recording on.
# Prints each run's frames per second (from the protocol trace: the data-mode command that
# starts each frame) and whether its record reads back to the lines it printed. Real time shows what
# virtual time cannot: a wait that ends early, or a reader that falls behind the stream.
# Not a CI step.
#   scripts/cdc-realtime.sh [runs] [scenario] [sensing item]
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-10}
scenario=${2:-usb-128}
item=${3:-}
frames=${FRAMES:-30}
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$bin/tavrin-devsim" --scenario "$scenario" --socket "$sock" >"$dir/devsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
ok=0
for i in $(seq "$n"); do
  rm -rf "$dir/rec"
  args=(cdc capture --frames "$frames" --record-dir "$dir/rec" --settings /nonexistent/TouchBenchPara.ini)
  [ -n "$item" ] && args+=(--type "$item")
  rm -f "$dir/trace"
  if TAVRIN_TRACE="$dir/trace" "$bin/tavrin" --sim "$sock" "${args[@]}" >"$dir/out" 2>"$dir/err"; then
    # From Start's test-mode switch (A3 02 00 F2 01) to the stop sequence's (A3 02 00 F2 00).
    fps=$(python3 - "$dir/trace" "$frames" <<'PY'
import sys
on = off = None
for l in open(sys.argv[1]):
    w = l.split()
    if w[1] == "OUT" and w[3:8] == ["A3", "02", "00", "F2", "01"]:
        on = int(w[0])
    if w[1] == "OUT" and w[3:8] == ["A3", "02", "00", "F2", "00"] and on is not None:
        off = int(w[0])
n = int(sys.argv[2])
print(f"{n * 1000 / (off - on):.2f} (frame {(off - on) / n:.0f} ms)" if on and off and off > on else "?")
PY
)
    grep '^frame ' "$dir/out" >"$dir/printed" || true
    # The bridge's capture over I2C ([A7 E6] / [A7 E7] in the trace) folds each frame into the
    # per-node extremes; the replay is told so (kernel-7/8 records it knows by itself).
    capture=()
    grep -Eq ' OUT [0-9A-F]{2} A7 E[67] ' "$dir/trace" && capture=(--bridge-capture)
    if grep -q '^lines ' "$dir/out"; then
      # Line data (trace loading, micro short): no record; every pass printed.
      [ "$(grep -c '^lines ' "$dir/out")" -eq "$frames" ] && ok=$((ok + 1))
      echo "run $i: $fps frames/s, $(grep -c '^lines ' "$dir/out") line passes"
    elif "$bin/tavrin" cdc analyze "$dir"/rec/*.csv "${capture[@]}" --settings /nonexistent/TouchBenchPara.ini | cmp -s - "$dir/printed"; then
      ok=$((ok + 1))
      echo "run $i: $fps frames/s, record equals the printed lines"
    else
      echo "run $i: $fps frames/s, RECORD DIFFERS"
    fi
  else
    echo "run $i: failed: $(cat "$dir/out" "$dir/err" | tail -2)"
  fi
done
echo "$ok of $n runs good ($scenario, $frames frames each)"
[ "$ok" -eq "$n" ]

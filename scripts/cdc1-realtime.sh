#!/usr/bin/env bash
# TouchBench's CapView through tavrin-devsim in real time: `tavrin cdc1` against a scenario, N
# runs in a row (default 10) of FRAMES frames or trace cycles each (default 5). Prints, per run,
# whether it ended well, its frames per second, and the shortest gap the protocol trace shows
# between a line request and the request after it (never below the 10 ms sample delay the
# command uses with the default stable time; each scan's first request is left out, see below).
# Not a CI step.
#   scripts/cdc1-realtime.sh [runs] [scenario] [method]
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-10}
scenario=${2:-usb-v1-40x}
method=${3:-y-driven}
frames=${FRAMES:-5}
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
  rm -f "$dir/trace"
  start=$(date +%s.%N)
  if TAVRIN_TRACE="$dir/trace" TAVRIN_OVERRIDE_INI=/nonexistent/Tavrin.ini "$bin/tavrin" --sim "$sock" cdc1 \
      --method "$method" --frames "$frames" --settings /nonexistent/TouchBenchPara.ini >"$dir/out" 2>"$dir/err"; then
    end=$(date +%s.%N)
    got=$(grep -c '^frame ' "$dir/out" || true)
    gap=$(python3 - "$dir/trace" <<'PY'
import sys
# The gap from a line request to the next one, leaving out each scan's first request: its wait
# runs on the user-interface thread, so its answer may be handled (and the next request sent)
# before that wait is over, as the refresh is called from the reader at once.
last = None
gaps = []
first = False
for line in open(sys.argv[1]):
    w = line.split()
    if len(w) < 7 or w[0].startswith('#') or w[1] != 'OUT':
        continue
    if w[3] == 'A3' and ((w[4] == '04' and w[6] == 'F3') or (w[4] == '02' and w[6] == 'EF')):
        first, last = True, None
        continue
    is_line = w[3] == 'A3' and w[4] == '01' and w[6] in ('E0', 'E1', 'E2', 'E3')
    if not is_line:
        last = None
        continue
    if last is not None:
        gaps.append(int(w[0]) - last)
    last = None if first else int(w[0])
    first = False
print(min(gaps) if gaps else -1)
PY
)
    fps=$(python3 -c "print('%.1f' % ($got / ($end - $start)))")
    echo "run $i: ok, $got frames, $fps frames/s, shortest gap between line requests $gap ms"
    [ "$got" = "$frames" ] && [ "$gap" -ge 10 ] && ok=$((ok + 1))
  else
    echo "run $i: failed: $(tail -1 "$dir/out") $(tail -1 "$dir/err")"
  fi
done
echo "$ok of $n runs took their $frames frames with every sample delay kept"

#!/usr/bin/env bash
# The judge's cycle through tavrin-devsim: a 20 x 14 panel (judge-good) with all six tests, N
# runs (default 5): the whole run, the time its acquisitions take (from the end of the switch
# into test mode to the stop sequence, read off the trace) and what the judge adds to them.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
n=${N:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sock=$work/devsim.sock
"$bin/tavrin-devsim" --scenario judge-good --socket "$sock" >"$work/devsim.out" 2>&1 &
ds=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
cat >"$work/limits.ini" <<'EOF'
[panel]
x = 20
y = 14
[open]
frames = 10
min = 900
max = 1200
uniformity_min = 70
[noise]
frames = 50
max_pp = 20
max_stddev = 8
[short]
max_delta = 40
[self]
min = 2000
max = 4000
[keys]
min = 30
max = 80
EOF
for i in $(seq "$n"); do
  rm -f "$work/trace"
  TAVRIN_TRACE=$work/trace TAVRIN_OVERRIDE_INI=/nonexistent "$bin/tavrin" --sim "$sock" judge \
    --limits "$work/limits.ini" --settings /nonexistent/TouchBenchPara.ini >"$work/out" 2>/dev/null
  status=$?
  # Acquisitions: after each [F2 01] and its 244 ms, until the next [F2 00] (test mode off).
  awk -v status="$status" '
    $2 == "OUT" { last = $1 }
    $2 == "OUT" && $4 == "A3" && $7 == "F2" && $8 == "01" { on = $1 + 244 }
    $2 == "OUT" && $4 == "A3" && $7 == "F2" && $8 == "00" && on { frames += $1 - on; on = 0 }
    END { printf "run: %.2f s, acquisitions %.2f s, the judge adds %.2f s (status %d)\n",
          last / 1000, frames / 1000, (last - frames) / 1000, status }' "$work/trace"
done
kill -INT "$ds"
wait "$ds" 2>/dev/null

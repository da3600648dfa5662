#!/usr/bin/env bash
# N connects of CapView V2's session (tavrin judge of the panel only) to a good panel through
# tavrin-devsim beside two CPU burners (LOAD=0: without): how many ended without a verdict, and
# their messages. N defaults to 500.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
n=${N:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sock=$work/devsim.sock
"${DEVSIM:-$bin/tavrin-devsim}" --scenario judge-good --socket "$sock" >"$work/devsim.out" 2>&1 &
ds=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
printf '[panel]\nx = 20\ny = 14\n' >"$work/limits.ini"
burners=()
if [ "${LOAD:-1}" = 1 ]; then
  for _ in 1 2; do (while :; do :; done) & burners+=($!); done
fi
lost=0
for i in $(seq "$n"); do
  if ! TAVRIN_OVERRIDE_INI=/nonexistent "$bin/tavrin" --sim "$sock" judge --limits "$work/limits.ini" \
    --settings /nonexistent/TouchBenchPara.ini >"$work/out" 2>"$work/err"; then
    lost=$((lost + 1))
    echo "connect $i: $(tail -1 "$work/err")"
  fi
done
for b in "${burners[@]}"; do kill "$b"; done
kill -INT "$ds"
wait "$ds" 2>/dev/null
echo "connects $n, lost $lost (load ${LOAD:-1})"

#!/usr/bin/env bash
# Judges the widest panel (127 x 127, 8 reports a millisecond) through tavrin-devsim N times and
# counts the frames that arrived incomplete: N=20 LOAD=1 (two CPU burners beside it) DEVSIM=path.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
devsim=${DEVSIM:-$bin/tavrin-devsim}
n=${N:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sock=$work/devsim.sock
"$devsim" --scenario usb-128 --socket "$sock" >"$work/devsim.out" 2>&1 &
ds=$!
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
printf '[open]\nframes = 10\nmin = 1\n[noise]\nframes = 20\nmax_pp = 20000\n' >"$work/limits.ini"
burners=()
if [ "${LOAD:-0}" = 1 ]; then
  for _ in 1 2; do (while :; do :; done) & burners+=($!); done
fi
retaken=0 notjudged=0 passed=0 missing=0
for i in $(seq "$n"); do
  TAVRIN_OVERRIDE_INI=/nonexistent "$bin/tavrin" --sim "$sock" judge --limits "$work/limits.ini" \
    --settings /nonexistent/TouchBenchPara.ini >"$work/out" 2>"$work/err"
  case $? in 0) passed=$((passed + 1)) ;; 3) notjudged=$((notjudged + 1)) ;; esac
  retaken=$((retaken + $(grep -c "taking it again" "$work/err")))
  missing=$((missing + $(grep -o "incomplete ([0-9]* of [0-9]* values)" "$work/err" |
    awk '{gsub(/[()]/, ""); s += $4 - $2} END {print s + 0}')))
done
for b in "${burners[@]}"; do kill "$b"; done
kill -INT "$ds"
wait "$ds" 2>/dev/null
echo "runs $n: passed $passed, not judged $notjudged, frames retaken $retaken, values missing $missing (load ${LOAD:-0})"
grep "dropped" "$work/devsim.out" || true

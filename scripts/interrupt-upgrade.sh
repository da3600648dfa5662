#!/usr/bin/env bash
# Ctrl-C in the middle of a firmware write, through tavrin-devsim: `tavrin upgrade online`,
# `tavrin fl-program` and `tavrin upgrade program` (FirmLift), RUNS times each (default 10), each
# interrupted with SIGINT at a different point of its write. Every run must end with the
# interrupted exit status (8), the controller back in application mode with the new image in its
# flash, and a log holding every line an uninterrupted run prints (progress lines aside).
# Not a CI step.
#   scripts/interrupt-upgrade.sh [runs] [online|fl-program|program ...]
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
shift || true
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(online fl-program program)
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
python3 "$top/scripts/upgrade-test-image.py" "$dir/fw.hex" "$dir/app.hex" "$dir/app.bin"
start_sim() {
  rm -rf "$dir/dump" "$dir/s.sock"
  "$bin/tavrin-devsim" --scenario "$1" --socket "$dir/s.sock" --dump "$dir/dump" >"$dir/devsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -S "$dir/s.sock" ] && break; sleep 0.05; done
}
stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=
}
# The lines worth comparing: everything but progress and timings.
lines() { tr '\r' '\n' <"$1" | grep -v -e '^gauge:' -e '^Complete [0-9]* %' -e 'Programming Times' -e '^$' || true; }
total_bad=0
for kind in "${kinds[@]}"; do
  case $kind in
    online) scenario=bridge-region; marker='Set BL mode'; run=("$bin/tavrin" upgrade online "$dir/fw.hex" --settings "$dir/none.ini") ;;
    fl-program) scenario=bridge-region; marker='Change to bootloader mode successful'; run=("$bin/tavrin" fl-program "$dir/fw.hex") ;;
    program) scenario=bridge-region; marker='data: Start Programming'; run=("$bin/tavrin" upgrade program "$dir/fw.hex" --settings "$dir/none.ini") ;;
    *) echo "unknown kind $kind" >&2; exit 2 ;;
  esac
  # The reference: one run left alone.
  start_sim "$scenario"
  TAVRIN_HID=sim:$dir/s.sock "${run[@]}" >"$dir/ref.log" 2>&1 || { echo "$kind: the uninterrupted run failed"; cat "$dir/ref.log"; exit 1; }
  stop_sim
  lines "$dir/ref.log" | grep -v -e '^\[ID\]' -e 'data: \[ID\]' >"$dir/ref.lines"
  bad=0
  for i in $(seq "$runs"); do
    start_sim "$scenario"
    TAVRIN_HID=sim:$dir/s.sock "${run[@]}" >"$dir/run.log" 2>&1 &
    cmd=$!
    for _ in $(seq 600); do grep -q -- "$marker" "$dir/run.log" 2>/dev/null && break; sleep 0.01; done
    # A different point of the write each time: from its start to about 2.5 s into it.
    sleep "$(python3 -c "print(($i - 1) * 2.5 / max(1, $runs - 1))")"
    kill -INT "$cmd" 2>/dev/null || true
    status=0
    wait "$cmd" || status=$?
    kill -USR1 "$sim"
    sleep 0.3
    problems=()
    [ "$status" -eq 8 ] || problems+=("exit status $status")
    grep -q '^mode=ap' "$dir/dump/tp.ini" || problems+=("controller not in application mode")
    grep -q '^application_valid=1' "$dir/dump/tp.ini" || problems+=("application not valid")
    cmp -s -n "$(stat -c %s "$dir/app.bin")" "$dir/app.bin" "$dir/dump/tp.flash.bin" || problems+=("flash does not hold the new image")
    missing=$(lines "$dir/run.log" | grep -v -F -x -f - "$dir/ref.lines" || true)
    [ -z "$missing" ] || problems+=("log lacks: $(echo "$missing" | head -3 | tr '\n' '|')")
    if [ ${#problems[@]} -gt 0 ]; then
      bad=$((bad + 1))
      echo "$kind run $i: ${problems[*]}"
      sed 's/^/    /' "$dir/run.log" | tail -5
    fi
    stop_sim
  done
  echo "$kind: $((runs - bad)) of $runs interrupted runs left the controller in application mode with the new image, every line logged"
  total_bad=$((total_bad + bad))
done
[ "$total_bad" -eq 0 ]

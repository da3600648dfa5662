#!/usr/bin/env bash
# Repeats the clock and loop stress tests (both clocks) N times (default 100) in the normal
# build and under ThreadSanitizer, and prints how long each run took. Not a CI step.
#   scripts/soak-clock.sh [repetitions]
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-100}
filter='Clocks/*:VirtualTime.*:Join.*:Loops.*:Timers.*:HidReaderThread.*'
"$top/scripts/build.sh" "$top/build" >/dev/null
"$top/scripts/build.sh" "$top/build-tsan" -DTAVRIN_SANITIZE=thread -DTAVRIN_BUILD_BENCH=OFF \
  -DTAVRIN_BUILD_GUI=OFF >/dev/null
for build in build build-tsan; do
  start=$(date +%s)
  TSAN_OPTIONS=halt_on_error=1 "$top/$build/bin/platform_tests" --gtest_filter="$filter" \
    --gtest_repeat="$n" --gtest_brief=1 >"$top/$build/soak-clock.log" 2>&1 || {
    echo "$build: FAILED (see $build/soak-clock.log)"
    exit 1
  }
  echo "$build: $n repetitions passed in $(($(date +%s) - start)) s"
done

#!/usr/bin/env bash
# The sanitizer runs of CI: every test under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the core flow tests (platform, simulator) under ThreadSanitizer.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

# Sanitizer builds compile at -O1 with line tables only: the reports keep their file and line,
# and the builds take a good deal less time than with full debug information.
flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
"$top/scripts/build.sh" "$top/build-asan" -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BUILD_BENCH=OFF "${flags[@]}"
(cd "$top/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    ctest --output-on-failure --timeout 600 -j2)

# Only the test programs that carry core flow tests (and what they need) are built here.
BUILD_TARGETS="platform_tests sim_tests link_tests firmlift_tests upgrade_tests cdc_tests capview1_tests" \
  "$top/scripts/build.sh" "$top/build-tsan" -DTAVRIN_SANITIZE=thread -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_GUI=OFF \
  "${flags[@]}"
(cd "$top/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --timeout 600 -j2 -L core)

#!/usr/bin/env bash
# README command (b): install what is needed, build, run every test, print the summary.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,2p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
cd "$top/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 300 -j2

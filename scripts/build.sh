#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [folder] [extra cmake args...]
# BUILD_TARGETS="a b" builds only those targets (and what they need).
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" --target ${BUILD_TARGETS}
else
  cmake --build "$dir"
fi

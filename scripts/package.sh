#!/usr/bin/env bash
# Builds the Debian package: an optimised build (stripped in the package) of the five programs
# in build-package/, then CPack. Prints the package's path, and lintian's findings when lintian is there
# (LINTIAN=1 installs it first). Not a CI step.
#   scripts/package.sh
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir=$top/build-package
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" --target tavrin tavrin-devsim touchbench firmlift capview2 tavrin_changelog tavrin_manpages
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$dir"/tavrin-bench_*.deb | head -1)
cp "$deb" "$top/build/" 2>/dev/null || true
echo "package: $deb"
if [ "${LINTIAN:-0}" = 1 ] && ! command -v lintian >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends lintian >/dev/null
fi
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" || true
fi

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Quick no-op when all
# of them are there already.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev                  # Qt Widgets for the forms
  qt6-charts-dev libqt6opengl6-dev        # bar and line charts of CapView (Qt Charts needs the OpenGL module)
  libhidapi-dev                           # USB HID on real hardware
  libcli11-dev                            # command lines of our programs
  libgtest-dev libgmock-dev               # tests
  libbenchmark-dev                        # benchmarks
  clang libclang-rt-14-dev                # fuzzing (libFuzzer) and sanitizer runtimes
  xvfb xauth fonts-dejavu-core            # forms in a real window, readable text in PNGs
  srecord python3-intelhex valgrind       # peers of the HEX loader benchmark; instruction counts
  nlohmann-json3-dev                      # JSON output of the tavrin command
  locales                                 # a decimal-comma locale for the locale test (made in its folder)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

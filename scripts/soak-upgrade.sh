#!/usr/bin/env bash
# Silent FirmLift upgrades through tavrin-devsim in real time, N in a row (default 20) on one
# scenario (default usb-region), each followed by a dump of the controller's counters. Prints
# how many succeeded and, for a failure, its exit status and the bootloader's refusals. Real
# time shows what virtual time cannot: a pause that ends early meets a busy bootloader.
# With UPGRADER=bench the runs are TouchBench's online programming (tavrin upgrade online,
# packet length LENGTH, default 32) instead of FirmLift's. HEX=<file> programs that file instead
# of the generated image (the ICE chips need images within their flash).
# Not a CI step.
#   scripts/soak-upgrade.sh [runs] [scenario] [product ID]
#   UPGRADER=bench LENGTH=16 scripts/soak-upgrade.sh 10 bridge-region-17
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-20}
scenario=${2:-usb-region}
pid_arg=${3:-}
if [ -z "$pid_arg" ]; then
  case $scenario in
    usb-*) pid_arg=0101 ;;
    *) pid_arg=0003 ;;
  esac
fi
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$bin/tavrin-devsim" --scenario "$scenario" --socket "$sock" --dump "$dir/dump" >"$dir/devsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
# A small image: application code up to 0x1800 and a data-flash block at 0x1E000.
if [ -n "${HEX:-}" ]; then cp "$HEX" "$dir/fw.hex"; else
python3 - "$dir/fw.hex" <<'PY'
import sys
out = []
def rec(addr, data, kind=0):
    b = [len(data), (addr >> 8) & 0xFF, addr & 0xFF, kind] + list(data)
    out.append(":" + "".join(f"{x:02X}" for x in b) + f"{(-sum(b)) & 0xFF:02X}")
def ext(upper):
    rec(0, [(upper >> 8) & 0xFF, upper & 0xFF], 4)
for a in range(0, 0x1800, 16):
    rec(a, [((x * 131 + 17) ^ (x >> 7)) & 0xFF for x in range(a, a + 16)])
ext(0x0001)
for a in range(0xE000, 0xE0A0, 16):
    rec(a, [((x + 0x10000) * 29 + 5) & 0xFF for x in range(a, a + 16)])
rec(0, [], 1)
open(sys.argv[1], "w").write("\r\n".join(out) + "\r\n")
PY
fi
ok=0
start=$(date +%s)
for i in $(seq "$n"); do
  if [ "${UPGRADER:-firmlift}" = bench ]; then
    run=("$bin/tavrin" upgrade online "$dir/fw.hex" --length "${LENGTH:-32}" --settings "$dir/none.ini")
  else
    run=("$bin/firmlift" "$dir/fw.hex" "$pid_arg" touchbench 82 BA /s)
  fi
  if TAVRIN_HID=sim:$sock TAVRIN_OVERRIDE_INI=$dir/none.ini "${run[@]}" >"$dir/run$i.log" 2>&1; then
    ok=$((ok + 1))
  else
    status=$?
    kill -USR1 "$sim"
    sleep 0.3
    refusals=$(grep -h 'nacks_while_busy' "$dir"/dump/*.ini 2>/dev/null | tr '\n' ' ')
    echo "run $i: exit status $status; $refusals; last line: $(tr '\r' '\n' <"$dir/run$i.log" | grep -v '^$' | tail -1)"
  fi
done
echo "$scenario (${UPGRADER:-firmlift}): $ok of $n upgrades through tavrin-devsim succeeded in $(($(date +%s) - start)) s"
[ "$ok" -eq "$n" ]

#!/usr/bin/env bash
# tavrin upgrade against tavrin-devsim in real time: a 1.6.0 bridge is brought to 1.6.1 by the
# stand-in upgrade program, then the controller behind it is programmed ("Online-Programming");
# then the real FirmLift programs a controller behind a bridge and one on USB ("Programming"),
# both programs reaching the same simulated devices through the simulator's socket.
set -euo pipefail
devsim=$1
tavrin=$2
standin=$3
firmlift=$4
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$devsim" --scenario bridge-fw-1.6.0 --socket "$sock" --dump "$dir/dump" >"$dir/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
# The program must be this user's and writable by nobody else, whatever the checkout's umask.
install -m 700 "$standin" "$dir/bridge-upgrade"
python3 - "$dir/fw.hex" <<'PY'
import sys
def rec(t, a, d):
    b = [len(d), a >> 8 & 255, a & 255, t] + list(d)
    return ':' + ''.join('%02X' % x for x in b) + '%02X' % (-sum(b) & 255)
lines = [rec(0xAD, 0, [1, 0xE0, 0])]
data = [(a * 7 + 1) & 255 for a in range(0x800)]
lines += [rec(0, a, data[a:a + 16]) for a in range(0, len(data), 16)]
lines += [rec(1, 0, [])]
open(sys.argv[1], 'w').write('\n'.join(lines) + '\n')
PY
export TAVRIN_HID=sim:$sock TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_BIN=$tavrin
# Without an upgrade program the bridge is refused after one version query.
if TAVRIN_TRACE=$dir/none.trace "$tavrin" upgrade online "$dir/fw.hex" --settings "$dir/none.ini" >"$dir/out0"; then false; fi
grep -q '^data: Upgrade File Does Not Exist!$' "$dir/out0"
[ "$(grep -c ' OUT 03 A2 02 ' "$dir/none.trace")" = 1 ]
# With it: upgraded, reconnected, programmed.
TAVRIN_BRIDGE_UPGRADE=$dir/bridge-upgrade "$tavrin" upgrade online "$dir/fw.hex" --settings "$dir/none.ini" >"$dir/out"
cat "$dir/out"
grep -q '^data: Wait for Bridge Firmware Upgrade!$' "$dir/out"
grep -q '^memo: Process: Firmware Upgrade  ==>> OK$' "$dir/out"
[ "$("$tavrin" send --team --interface "A2 02" | tail -1)" = "Bridge Version (Hex),  1. 6. 1. 0" ]
# The simulator's controller: in its application with a passed check, the image in its flash.
check_dump() {
  rm -rf "$dir/dump"
  kill -USR1 "$pid"
  for _ in $(seq 100); do [ -f "$dir/dump/tp.ini" ] && break; sleep 0.05; done
  sleep 0.2
  grep -q '^mode=ap$' "$dir/dump/tp.ini"
  grep -q '^status=0$' "$dir/dump/tp.ini"
  python3 - "$dir/dump/tp.flash.bin" <<'PY'
import sys
flash = open(sys.argv[1], 'rb').read()
assert flash[:0x800] == bytes((a * 7 + 1) & 255 for a in range(0x800)), "flash differs"
PY
}
check_dump
echo "bridge upgrade and online programming: ok"

# "Programming": the real FirmLift, behind the bridge and on USB.
for scenario in bridge-region usb-region; do
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$sock"
  "$devsim" --scenario "$scenario" --socket "$sock" --dump "$dir/dump" >"$dir/devsim.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  "$tavrin" upgrade program "$dir/fw.hex" --firmlift "$firmlift" --settings "$dir/none.ini" >"$dir/out-$scenario" 2>"$dir/err-$scenario"
  grep -q '^data: Update firmware successful$' "$dir/out-$scenario"
  grep -qE '^version: ( ?[0-9A-F]{1,2}\.){7} ?[0-9A-F]{1,2}$' "$dir/out-$scenario"
  # The gauge (on standard error) followed FirmLift's progress.
  [ "$(grep -c '^gauge: ' "$dir/err-$scenario")" -gt 20 ]
  grep -q '^memo: .*==>> OK$' "$dir/out-$scenario"
  check_dump
  echo "programming by FirmLift on $scenario: ok"
done

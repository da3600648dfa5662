#!/usr/bin/env bash
# Record and replay: each session runs on the in-process simulator with TAVRIN_TRACE, then
# again with TAVRIN_HID=replay: on its trace alone; both runs must print the same bytes (but for
# the wall-clock date and time of the start-up header) and end the same way, and `tavrin replay-check` must find each trace consistent. A trace with one
# request changed must stop the replay at that request and show both byte strings.
set -euo pipefail
tavrin=$1
firmlift=$2
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
trap 'rm -rf "$dir"' EXIT
export TAVRIN_OVERRIDE_INI=$dir/none.ini

# A firmware image for the simulated controller: data-flash start record, 0x1800 bytes of code,
# 0xA0 bytes of data flash at 0x1E000.
python3 - "$dir/fw.hex" <<'PY'
import sys
def rec(t, a, d):
    b = [len(d), a >> 8 & 255, a & 255, t] + list(d)
    return ':' + ''.join('%02X' % x for x in b) + '%02X' % (-sum(b) & 255)
lines = [rec(0xAD, 0, [0x01, 0xE0, 0x00])]
code = [((a * 131 + 17) ^ (a >> 7)) & 255 for a in range(0x1800)]
lines += [rec(0, a, code[a:a + 16]) for a in range(0, len(code), 16)]
lines += [rec(4, 0, [0, 1])]
flash = [(a * 29 + 5) & 255 for a in range(0x1E000, 0x1E0A0)]
lines += [rec(0, 0xE000 + i, flash[i:i + 16]) for i in range(0, len(flash), 16)]
lines += [rec(1, 0, [])]
open(sys.argv[1], 'w').write('\r\n'.join(lines) + '\r\n')
PY

run_both() {  # name scenario program args...
  local name=$1 scenario=$2
  shift 2
  local code1=0 code2=0
  TAVRIN_HID=scenario:$scenario TAVRIN_TRACE=$dir/$name.trace "$@" >"$dir/$name.1" 2>&1 || code1=$?
  TAVRIN_HID=replay:$dir/$name.trace "$@" >"$dir/$name.2" 2>&1 || code2=$?
  # The start-up header's date and time are the wall clock's, not the device's: a run that
  # crosses a second would differ there alone.
  for k in 1 2; do sed -E 's/^Date,.*,Time,[0-9:]+/Date,<now>/' "$dir/$name.$k" >"$dir/$name.$k.cmp"; done
  if ! cmp -s "$dir/$name.1.cmp" "$dir/$name.2.cmp" || [ "$code1" != "$code2" ]; then
    echo "$name: the replay differs (exit $code1 recorded, $code2 replayed)"
    diff "$dir/$name.1.cmp" "$dir/$name.2.cmp" | head -20
    exit 1
  fi
  "$tavrin" replay-check "$dir/$name.trace" >"$dir/$name.check"
  echo "$name: $(wc -l <"$dir/$name.1") lines, exit $code1, replayed alike; $(cat "$dir/$name.check")"
}

run_both info usb "$tavrin" info
run_both monitor bridge-stroke "$tavrin" monitor --seconds 2
run_both firmlift bridge-region "$firmlift" "$dir/fw.hex" 0003 touchbench 82 BA /s
# On USB the controller re-enumerates into its bootloader and back.
run_both firmlift-usb usb-region "$firmlift" "$dir/fw.hex" 0101 touchbench 82 BA /s
run_both capture usb "$tavrin" cdc capture --frames 20
grep -q 'Update firmware complete' "$dir/firmlift.1"
grep -q 'Update firmware complete' "$dir/firmlift-usb.1"
[ "$(grep -c '^frame ' "$dir/capture.1")" = 20 ]
[ "$(grep -c ' P00 ' "$dir/monitor.1")" -gt 50 ]

# One request changed: the replay stops there and shows both byte strings.
python3 - "$dir/info.trace" "$dir/changed.trace" <<'PY'
import sys
lines = open(sys.argv[1]).read().split('\n')
outs = [i for i, l in enumerate(lines) if ' OUT ' in l]
w = lines[outs[2]].split(' ')
w[4] = '%02X' % (int(w[4], 16) ^ 0x01)
lines[outs[2]] = ' '.join(w)
open(sys.argv[2], 'w').write('\n'.join(lines))
PY
if TAVRIN_HID=replay:$dir/changed.trace timeout 60 "$tavrin" info >"$dir/changed.out" 2>&1; then
  echo "a changed request was not noticed"
  exit 1
fi
grep -q '^replay: request 3 of [0-9]* (trace line [0-9]*) differs$' "$dir/changed.out"
grep -q '^  trace:   03 ' "$dir/changed.out"
grep -q '^  program: 03 ' "$dir/changed.out"
echo "changed request: stopped with the difference shown"
# A damaged trace is named with its line.
printf '# tavrin-trace 1\n12 OUT 0\n' >"$dir/bad.trace"
if "$tavrin" replay-check "$dir/bad.trace" 2>"$dir/bad.err"; then
  echo "replay-check took a damaged trace"
  exit 1
fi
grep -q 'line 2: ' "$dir/bad.err"

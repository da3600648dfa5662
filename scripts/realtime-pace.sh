#!/usr/bin/env bash
# How close real programming through tavrin-devsim comes to the pauses its procedure must take.
# Each procedure runs RUNS times (default 20) in real time against a tavrin-devsim of its
# scenario, with a protocol trace; an oracle that knows only the protocol reads each trace and
# sums the pauses the reports in it call for (a declaration, a packet that opens a flash page,
# any other packet, a busy answer) and the simulated device's answer time for each question
# asked (and each acknowledgement waited for) on the way, then divides the time from the
# procedure's first report to its last data packet by that sum. Prints per procedure: runs
# that succeeded, best, median and worst ratio. Not a CI step.
#   [DEVSIM=another tavrin-devsim] scripts/realtime-pace.sh [runs] [procedure ...]
# Procedures: bench-region bench-legacy fl-usb-region fl-bridge-region fl-usb-legacy
#             fl-bridge-legacy fl-usb-rom fl-bridge-rom fl-ice (default: all)
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
shift || true
procedures=("$@")
[ ${#procedures[@]} -gt 0 ] || procedures=(bench-region bench-legacy fl-usb-region fl-bridge-region fl-usb-legacy
                                          fl-bridge-legacy fl-usb-rom fl-bridge-rom fl-ice)
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
python3 "$top/scripts/upgrade-test-image.py" "$dir/fw.hex" "$dir/app.hex"
# For the ROM bootloader's controller, an image that names its data-flash start and carries the
# controller's type; for register access (ICE)
# on a TVRA1, one that fits its 32 KiB.
python3 - "$dir/rom.hex" "$dir/ice.hex" <<'PY'
import sys
def rec(t, addr, data):
    s = len(data) + (addr >> 8) + (addr & 0xFF) + t + sum(data)
    return ":%02X%04X%02X%s%02X" % (len(data), addr, t, "".join("%02X" % b for b in data), (-s) & 0xFF)
def code(tagged):
    b = [((x * 131 + 17) ^ (x >> 7)) & 0xFF for x in range(0x1800)]
    if tagged:  # the address tag at 0x100: the controller type (kernel bytes 10 25) at 0x106
        b[0x106:0x108] = [0x10, 0x25]
    return [rec(0, a, b[a:a + 16]) for a in range(0, 0x1800, 16)]
app = code(False)
rom = [rec(0xAD, 0, [0x01, 0xE0, 0x00]), rec(0xAC, 0, [0x00, 0x01, 0x00])] + code(True) + [rec(4, 0, [0x00, 0x01])]
rom += [rec(0, a & 0xFFFF, [(x * 29 + 5) & 0xFF for x in range(a, a + 16)]) for a in range(0x1E000, 0x1E0A0, 16)]
ice = app + [rec(0, a, [(x * 29 + 5) & 0xFF for x in range(a, a + 16)]) for a in range(0x7D00, 0x7D80, 16)]
for path, lines in ((sys.argv[1], rom), (sys.argv[2], ice)):
    open(path, "w").write("\r\n".join(lines + [":00000001FF"]) + "\r\n")
PY
cat >"$dir/oracle.py" <<'PY'
# The protocol's pauses, from the reports alone. Reports are "<ms> OUT|IN <hex bytes>".
import sys
kind, path = sys.argv[1], sys.argv[2]
reports = []  # (ms, "OUT" or "IN", bytes) in the order of the trace
for line in open(path):
    f = line.split()
    if len(f) > 3 and f[1] in ("OUT", "IN"):
        reports.append((int(f[0]), f[1], [int(x, 16) for x in f[2:]]))
outs = [(ms, b) for ms, d, b in reports if d == "OUT"]
def starts(b, *prefix):
    return b[:len(prefix)] == list(prefix)
events = []  # (ms, pause the protocol asks after it, is a data packet)
settle = 10
if kind in ("fl-usb-region", "fl-bridge-region", "bench-region"):
    region, k = None, 0
    for ms, b in outs:
        if starts(b, 3, 0xA3, 0x0A, 0x00, 0xC4):
            region, k = b[7] & 0x7F, 0
            events.append((ms, {"fl-usb-region": 5, "fl-bridge-region": 50, "bench-region": 50}[kind], False))
        elif starts(b, 3, 0xA3, 0x21, 0x00, 0xC3) and region is not None:
            page = (k * 32) % 512 == 0
            if kind == "fl-usb-region": p = 5 if page else 1
            elif kind == "fl-bridge-region": p = 50 if page else 6
            else: p = settle + 50 if region == 1 or page else 6
            events.append((ms, p, True))
            k += 1
elif kind == "fl-usb-legacy":
    k = None
    for ms, b in outs:
        if starts(b, 0, 0xA5, 0xF1):
            k = 0
            events.append((ms, 5, False))
        elif b[0] == 0 and k is not None and not starts(b, 0, 0xAA, 0x55):
            events.append((ms, 5 if (k * 64) % 512 == 0 else 1, True))
            k += 1
elif kind == "fl-bridge-legacy":
    unlock, k = None, None
    for ms, b in outs:
        if starts(b, 3, 0xA3, 0x03, 0x00, 0xC4, 0x5A, 0xC3) and k is None:
            unlock = (ms, 50, False)
        elif starts(b, 3, 0xA3, 0x21, 0x00, 0xC3):
            if k is None:
                k = 0
                events.append(unlock)
            events.append((ms, 50 if (k * 32) % 512 == 0 else 6, True))
            k += 1
elif kind in ("fl-usb-rom", "fl-bridge-rom"):
    # 1 ms after a declaration, a packet and the trigger; 10 ms after each busy answer ('Q').
    started = False
    for ms, d, b in reports:
        if d == "OUT" and starts(b, 3, 0xA3, 0x0A, 0x00, 0xC4):
            started = True
            events.append((ms, 1, False))
        elif d == "OUT" and started and (starts(b, 3, 0xA3, 0x21, 0x00, 0xC3) or starts(b, 3, 0xA3, 0x01, 0x00, 0xC7)):
            events.append((ms, 1, b[4] == 0xC3))
        elif d == "IN" and started and starts(b, 3, 0xA3, 0x80) and len(b) > 4 and b[4] == 0x51:
            events.append((ms, 10, False))
elif kind == "fl-ice":
    # Register access: 1 ms after each flash packet (a register write below 0x040000).
    for ms, b in outs:
        if starts(b, 3, 0xA3) and len(b) > 7 and b[3] == 0 and b[4] == 0x25 and b[2] > 4:
            if b[5] | b[6] << 8 | b[7] << 16 < 0x040000:
                events.append((ms, 1, True))
elif kind == "bench-legacy":
    passes, k = 0, 0
    for ms, b in outs:
        if starts(b, 3, 0xA3, 0x01, 0x00, 0xC4):
            passes, k = passes + 1, 0
            events.append((ms, 120, False))
        elif starts(b, 3, 0xA3, 0x21, 0x00, 0xC3) and passes:
            page = k == 0 or (k * 32) % 512 == 0
            events.append((ms, ((settle if passes == 1 else 0) + 60) if page else 7, True))
            k += 1
last = max(i for i, e in enumerate(events) if e[2])
spent = events[last][0] - events[0][0]
mandated = sum(e[1] for e in events[:last])
# A question asked on the way (A3 <write length> <read length> with a read length) waits for the
# device's answer, and so does a register write (its acknowledgement): the simulated device
# answers after 1 ms on USB, the bridge after 1 ms and the I2C transfer (9 bits a byte, with the
# two address bytes, at 400 kHz, in whole milliseconds).
def answer(b):
    if "usb" in kind:
        return 1
    return 1 + -(-((b[2] + b[3] + 2) * 9) // 400)
def waited(b):
    return len(b) > 4 and b[1] == 0xA3 and (b[3] > 0 or (kind == "fl-ice" and b[4] == 0x25))
mandated += sum(answer(b) for ms, b in outs if events[0][0] <= ms < events[last][0] and waited(b))
print(f"{spent} {mandated}")
PY
for proc in "${procedures[@]}"; do
  case $proc in
    bench-region) scenario=bridge-region; run=("$bin/tavrin" upgrade online "$dir/fw.hex" --settings "$dir/none.ini") ;;
    bench-legacy) scenario=bridge-legacy; run=("$bin/tavrin" upgrade online "$dir/app.hex" --settings "$dir/none.ini") ;;
    fl-usb-region) scenario=usb-region; run=("$bin/firmlift" "$dir/fw.hex" 0101 touchbench 82 BA /s) ;;
    fl-bridge-region) scenario=bridge-region; run=("$bin/firmlift" "$dir/fw.hex" 0003 touchbench 82 BA /s) ;;
    fl-usb-legacy) scenario=usb-legacy; run=("$bin/firmlift" "$dir/fw.hex" 0101 touchbench 82 BA /s) ;;
    fl-bridge-legacy) scenario=bridge-legacy; run=("$bin/firmlift" "$dir/fw.hex" 0003 touchbench 82 BA /s) ;;
    fl-usb-rom) scenario=usb-rom; run=("$bin/firmlift" "$dir/rom.hex" 0101 touchbench 82 BA /s) ;;
    fl-bridge-rom) scenario=bridge-rom; run=("$bin/firmlift" "$dir/rom.hex" 0003 touchbench 82 BA /s) ;;
    fl-ice) scenario=bridge-ice-a1; run=("$bin/firmlift" "$dir/ice.hex" 0003 touchbench 82 BA /s) ;;
    *) echo "unknown procedure $proc" >&2; exit 2 ;;
  esac
  sock=$dir/$proc.sock
  "${DEVSIM:-$bin/tavrin-devsim}" --scenario "$scenario" --socket "$sock" >"$dir/$proc-devsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  ok=0
  : >"$dir/ratios"
  for i in $(seq "$runs"); do
    rm -f "$dir/trace"
    if TAVRIN_TRACE=$dir/trace TAVRIN_HID=sim:$sock TAVRIN_OVERRIDE_INI=$dir/none.ini "${run[@]}" >"$dir/run.log" 2>&1; then
      ok=$((ok + 1))
      read -r spent mandated < <(python3 "$dir/oracle.py" "$proc" "$dir/trace")
      echo "$spent $mandated" >>"$dir/ratios"
    else
      echo "$proc run $i failed: $(tr '\r' '\n' <"$dir/run.log" | grep -v '^$' | tail -1)"
    fi
  done
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=
  python3 - "$proc" "$ok" "$runs" "$dir/ratios" <<'PY'
import sys, statistics
proc, ok, runs, path = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = [tuple(map(int, l.split())) for l in open(path) if l.strip()]
ratios = sorted(s / m for s, m in rows)
if ratios:
    print(f"{proc:18s} {ok:>2s}/{runs} ok  mandated {rows[0][1]:6d} ms  best {ratios[0]:.4f}  median {statistics.median(ratios):.4f}  worst {ratios[-1]:.4f}")
else:
    print(f"{proc:18s} {ok:>2s}/{runs} ok")
PY
done

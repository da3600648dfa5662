#!/usr/bin/env bash
# How close real programming through tavrin-devsim comes to the pauses its procedure must take.
# Each procedure runs RUNS times (default 20) in real time against a tavrin-devsim of its
# scenario, with a protocol trace; an oracle that knows only the protocol reads each trace and
# sums the pauses the reports in it call for (a declaration, a packet that opens a flash page,
# any other packet) and the simulated device's answer time for each question asked on the way,
# then divides the time from the procedure's first report to its last data packet by that sum. Prints per procedure: runs that succeeded, best and median ratio.
# Not a CI step.
#   scripts/realtime-pace.sh [runs] [procedure ...]
# Procedures: bench-region bench-legacy fl-usb-region fl-bridge-region fl-usb-legacy
#             fl-bridge-legacy (default: all)
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
shift || true
procedures=("$@")
[ ${#procedures[@]} -gt 0 ] || procedures=(bench-region bench-legacy fl-usb-region fl-bridge-region fl-usb-legacy fl-bridge-legacy)
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
python3 "$top/scripts/upgrade-test-image.py" "$dir/fw.hex" "$dir/app.hex"
cat >"$dir/oracle.py" <<'PY'
# The protocol's pauses, from the reports alone. Reports are "<ms> OUT|IN <hex bytes>".
import sys
kind, path = sys.argv[1], sys.argv[2]
outs = []
for line in open(path):
    f = line.split()
    if len(f) > 3 and f[1] == "OUT":
        outs.append((int(f[0]), [int(x, 16) for x in f[2:]]))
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
# device's answer: the simulated device answers after 1 ms on USB, the bridge after 1 ms and the
# I2C transfer (1 ms).
answer = 2 if "bridge" in kind or kind.startswith("bench") else 1
mandated += answer * sum(1 for ms, b in outs if events[0][0] <= ms < events[last][0] and len(b) > 3 and b[1] == 0xA3 and b[3] > 0)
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
    *) echo "unknown procedure $proc" >&2; exit 2 ;;
  esac
  sock=$dir/$proc.sock
  "$bin/tavrin-devsim" --scenario "$scenario" --socket "$sock" >"$dir/$proc-devsim.log" 2>&1 &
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

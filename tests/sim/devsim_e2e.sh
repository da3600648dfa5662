#!/usr/bin/env bash
# The real programs against each other: tavrin-devsim serving, tavrin list as a client,
# with a protocol trace written meanwhile.
set -euo pipefail
devsim=$1
tavrin=$2
probe=$3
dir=$(mktemp -d)
# The upgrade history of these runs stays with them.
export XDG_STATE_HOME=$dir/state
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/devsim.sock
"$devsim" --scenario bridge --socket "$sock" >"$dir/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
out=$(TAVRIN_HID=sim:$sock TAVRIN_TRACE=$dir/trace.txt "$tavrin" list)
echo "$out"
grep -q 'PID 0x0003.*"TAVRIN I2C Bridge."' <<<"$out"
out2=$("$tavrin" --sim "$sock" list)
[ "$out" = "$out2" ]
# The machine-readable forms are JSON a standard parser reads.
"$tavrin" --sim "$sock" list --json | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d[0]["productId"] == 3 and d[0]["product"] == "TAVRIN I2C Bridge.", d'
"$tavrin" --sim "$sock" fl-search --json 2>/dev/null | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d[0]["kind"] == "bridge, application", d'
# A second client talks to the bridge while the first lists: both traces hold exact lines.
answer=$(TAVRIN_HID=sim:$sock TAVRIN_TRACE=$dir/trace.txt "$probe")
[ "${answer:0:20}" = "03 A2 02 04 01 06 01" ]
[ "$(grep -c -v "^#" "$dir/trace.txt")" -eq 2 ]
grep -qE '^[0-9]+ OUT 03 A2 02( 00){62}$' "$dir/trace.txt"
grep -qE '^[0-9]+ IN 03 A2 02 04 01 06 01 00( 00){57}$' "$dir/trace.txt"
! grep -vE '^([0-9]+ (OUT|IN)( [0-9A-F]{2})+|# .*)$' "$dir/trace.txt"
# tavrin send through the running simulator: label, exact bytes in the trace, decoded answer.
rm -f "$dir/send.trace"
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_TRACE=$dir/send.trace "$tavrin" --sim "$sock" --team send Get_FW_Version)
[ "$(head -1 <<<"$out")" = "[Get_FW_Version]" ]
# (After the start-up: the report keeps bytes of earlier commands past the write length.)
grep -E '^[0-9]+ OUT 03 A3 01 08 40 ' "$dir/send.trace" | tail -1 | grep -qE '^[0-9]+ OUT 03 A3 01 08 40 00( [0-9A-F]{2}){59}$'
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_TRACE=$dir/send2.trace "$tavrin" --sim "$sock" --team send --typed "1,8,40")
[ "$(head -1 <<<"$out")" = "[Send TP CMD: 0x40]" ]
grep -qE '^[0-9]+ OUT 03 A3 01 08 40( 00){60}$' "$dir/send2.trace"
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$sock" --team send Read_Bridge_Version)
[ "$out" = $'[Read_Bridge_Version]\nBridge Version (Hex),  1. 6. 1. 0' ]
# The global options after the verb; a controller command through the bridge runs the start-up
# first and prints the decoded answer only.
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" send --team --sim "$sock" Get_FW_Version)
[ "$(head -1 <<<"$out")" = "[Get_FW_Version]" ]
grep -q '^Firmware Version,' <<<"$out"
[ "$(wc -l <<<"$out")" = 2 ]
# A socket that is not there is named; a simulator that is gone says so, not "no devices".
if "$tavrin" --sim "$dir/none.sock" list 2>"$dir/err"; then false; fi
grep -q "no tavrin-devsim socket at $dir/none.sock" "$dir/err"
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])" "$dir/stale.sock"
if "$tavrin" --sim "$dir/stale.sock" list >"$dir/out" 2>"$dir/err"; then false; fi
grep -q "cannot reach tavrin-devsim at $dir/stale.sock" "$dir/err"
! grep -q "No HID devices found" "$dir/out"
# A malformed typed command sends nothing and says why.
if TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$sock" --team send --typed "1,8,zz" 2>"$dir/err"; then false; fi
grep -q "'zz' is not a valid integer value" "$dir/err"
# tavrin info: the start-up sequence as TouchBench runs it, then the device's information.
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$sock" info)
grep -qx 'Interface, I2C' <<<"$out"
grep -qx 'Tavrin Protocol Version,  3. 2. 0 ' <<<"$out"
grep -q '^Panel Info., Resolution,4096, 4096 ,' <<<"$out"
grep -q '^Firmware Version,' <<<"$out"
json=$(TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$sock" info --json)
grep -q '"interface":"I2C"' <<<"$json"
kill -TERM "$pid"
wait "$pid"
# tavrin monitor on a two-finger stroke at 100 Hz: contact lines and a report rate near 100.
"$devsim" --scenario bridge-stroke --socket "$dir/stroke.sock" >"$dir/devsim3.log" 2>&1 &
stroke=$!
for _ in $(seq 100); do [ -S "$dir/stroke.sock" ] && break; sleep 0.05; done
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$dir/stroke.sock" monitor --seconds 2)
kill -TERM "$stroke"
wait "$stroke"
grep -qE '^ P00  , *[0-9]+, *[0-9]+, P01  , *[0-9]+, *[0-9]+,' <<<"$out"
rate=$(grep -m1 -oE 'Report Rate: *[0-9]+' <<<"$out" | grep -oE '[0-9]+$')
[ "$rate" -ge 70 ] && [ "$rate" -le 130 ]
# tavrin monitor when the device goes away mid-stream: said, and a failure.
{ cat "$(dirname "$0")/../../sim/scenarios/bridge-stroke.ini"
  printf '\n[fault:u]\nkind = unplug\ndevice = main\nat_ms = 2500\n'; } >"$dir/unplug.ini"
if TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:$dir/unplug.ini "$tavrin" monitor --seconds 30 >/dev/null 2>"$dir/err"; then false; fi
grep -qx 'tavrin monitor: the device went away (unplugged or reset)' "$dir/err"
# With nothing behind the bridge, info fails with the product's text.
"$devsim" --scenario bridge-empty --socket "$sock" >"$dir/devsim2.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
if TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$sock" info >/dev/null 2>"$dir/err"; then false; fi
grep -q 'Connection Failed !!' "$dir/err"
kill -TERM "$pid"
wait "$pid"
grep -q 'stopped' "$dir/devsim.log"
[ ! -e "$sock" ]
# The simulator in-process: on virtual time, at once; the dump at exit.
start=$(date +%s%N)
out=$(TAVRIN_HID=scenario:usb-two "$tavrin" list)
[ "$(grep -c 'PID 0x0101' <<<"$out")" = 2 ]
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:bridge-region TAVRIN_SIM_DUMP=$dir/dump "$tavrin" info)
grep -qx 'Tavrin Protocol Version,  1. 5. 0 ' <<<"$out"
[ $(( ($(date +%s%N) - start) / 1000000 )) -lt 5000 ]
[ "$(stat -c %s "$dir/dump/tp.flash.bin")" = 131072 ]
grep -qx 'mode=ap' "$dir/dump/tp.ini"
if TAVRIN_HID=scenario:../../etc/passwd "$tavrin" list 2>"$dir/err"; then false; fi
grep -q 'no scenario' "$dir/err"
# tavrin-devsim --dump: on SIGUSR1 while serving, and on SIGTERM.
"$devsim" --scenario bridge-rom --socket "$sock" --dump "$dir/devdump" >"$dir/devsim4.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
kill -USR1 "$pid"
for _ in $(seq 100); do [ -e "$dir/devdump/tp.ini" ] && break; sleep 0.05; done
kill -0 "$pid"
[ "$(stat -c %s "$dir/devdump/tp.flash.bin")" = 131072 ]
rm -r "$dir/devdump"
kill -TERM "$pid"
wait "$pid"
[ -e "$dir/devdump/tp.ini" ]
# FirmLift's procedures from the command line, on the in-process simulator.
python3 - "$dir/fw.hex" <<'PY'
import sys
def rec(t, addr, data):
    s = len(data) + (addr >> 8) + (addr & 0xFF) + t + sum(data)
    return ":%02X%04X%02X%s%02X" % (len(data), addr, t, "".join("%02X" % b for b in data), (-s) & 0xFF)
lines = [rec(0xAD, 0, [0x01, 0xE0, 0x00])]
for a in range(0, 0x3000, 16):
    lines.append(rec(0, a, [(x * 13 + 7) & 0xFF for x in range(a, a + 16)]))
lines.append(rec(4, 0, [0x00, 0x01]))
for a in range(0x1E000, 0x1E100, 16):
    lines.append(rec(0, a & 0xFFFF, [(x * 3 + 1) & 0xFF for x in range(a, a + 16)]))
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\r\n".join(lines) + "\r\n")
PY
for scenario in bridge-region bridge-rom usb-region usb-legacy; do
  out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:$scenario TAVRIN_SIM_DUMP=$dir/fl-$scenario "$tavrin" fl-program "$dir/fw.hex")
  grep -qx '\[Success\] Update firmware complete !!!' <<<"$out"
  # Into a pipe: progress as whole lines, never a carriage return.
  if grep -q $'\r' <<<"$out"; then echo "fl-program wrote a carriage return into a pipe"; exit 1; fi
  [ "$(grep -c '^Complete [0-9]* %$' <<<"$out")" -ge 5 ]
  grep -qx 'status=0' "$dir/fl-$scenario/tp.ini"
  python3 - "$dir/fl-$scenario/tp.flash.bin" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()
assert all(b[a] == (a * 13 + 7) & 0xFF for a in range(0, 0x3000))
assert all(b[a] == (a * 3 + 1) & 0xFF for a in range(0x1E000, 0x1E100))
PY
done
# tavrin draw (in builds with the forms): the canvas of an in-process stroke as a PNG.
if "$tavrin" draw --help >/dev/null 2>&1; then
  out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:bridge-stroke "$tavrin" draw --seconds 2 \
    --style ball --settings "$dir/none-settings.ini" --out "$dir/canvas.png" 2>/dev/null)
  grep -qE "^wrote $dir/canvas.png \(1920 x 1080\), [0-9]+ reports drawn$" <<<"$out"
  [ "$(head -c 8 "$dir/canvas.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]
fi
# The demo's controller through a second simulator (real time): Ctrl-C during a drawing and
# during cdc1's polling.
"$devsim" --scenario demo --socket "$dir/demo.sock" >"$dir/demo.log" 2>&1 &
demo=$!
trap 'kill "$pid" "$demo" 2>/dev/null || true; wait "$pid" "$demo" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -S "$dir/demo.sock" ] && break; sleep 0.05; done
if "$tavrin" draw --help >/dev/null 2>&1; then
  # Ctrl-C ends the drawing early: what was drawn is still written, status 8.
  TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=sim:$dir/demo.sock "$tavrin" draw --seconds 60 \
    --settings "$dir/none-settings.ini" --out "$dir/cut.png" >"$dir/cut.out" 2>"$dir/cut.err" &
  drawer=$!
  sleep 1
  kill -INT "$drawer"
  status=0; wait "$drawer" || status=$?
  [ "$status" = 8 ] && grep -q '^wrote ' "$dir/cut.out" && grep -q 'interrupted' "$dir/cut.err"
  [ "$(head -c 8 "$dir/cut.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]
fi
# Ctrl-C during cdc1's polling stops at a frame's end: status 8, the controller back in normal
# mode (its test mode left, so a second run starts clean).
TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=sim:$dir/demo.sock "$tavrin" cdc1 --method x-driven --frames 100000 \
  --settings "$dir/none-settings.ini" >"$dir/cdc1.out" 2>"$dir/cdc1.err" &
poller=$!
for _ in $(seq 100); do grep -q '^frame 2$' "$dir/cdc1.out" 2>/dev/null && break; sleep 0.05; done
kill -INT "$poller"
status=0; wait "$poller" || status=$?
[ "$status" = 8 ] && grep -q 'interrupted' "$dir/cdc1.err"
# Only whole frames: the last one has all of its lines.
python3 - "$dir/cdc1.out" <<'PY'
import sys
blocks = open(sys.argv[1]).read().split("frame ")[1:]
assert len(blocks) >= 2, blocks
counts = [sum(l.startswith("line ") for l in b.splitlines()) for b in blocks]
assert len(set(counts)) == 1, counts
PY
# A controller that answers with lines but never a frame's last one (a kernel this viewer reads
# as another, or one that stays busy) ends the run with the reason, not a wait for ever.
for scenario in usb-f13 busy-forever; do
  status=0
  TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:$scenario timeout 60 "$tavrin" cdc1 --method x-driven \
    --frames 1 --settings "$dir/none-settings.ini" >/dev/null 2>"$dir/cdc1-stuck.err" || status=$?
  [ "$status" = 1 ] && grep -q '^tavrin cdc1: no whole frame in [0-9]* answers' "$dir/cdc1-stuck.err"
done
# The demo's sample firmware goes in online while the fingers keep stroking.
fw=$(cd "$(dirname "$0")/../.." && pwd)/sim/firmware/demo-firmware.hex
TAVRIN_OVERRIDE_INI=$dir/none.ini "$tavrin" --sim "$dir/demo.sock" upgrade online "$fw" \
  --settings "$dir/none-settings.ini" >"$dir/demo-upgrade.out" 2>&1
grep -q '^box: Message: Firmware Upgrade: Firmware Upgrade Success !!$' "$dir/demo-upgrade.out"
# tavrin judge: its JSON and JUnit reports read back by Python's own parsers, and its picture.
printf '[panel]\nx = 20\ny = 14\n[open]\nmin = 900\nmax = 1200\n[noise]\nmax_pp = 20\n' >"$dir/limits.ini"
png=()
if "$tavrin" draw --help >/dev/null 2>&1; then png=(--png "$dir/judge.png"); fi
status=0
TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:judge-nodes "$tavrin" judge --limits "$dir/limits.ini" \
  --settings "$dir/none-settings.ini" --json "$dir/judge.json" --junit "$dir/judge.xml" "${png[@]}" \
  >"$dir/judge.out" 2>"$dir/judge.err" || status=$?
[ "$status" = 1 ] && [ "$(tail -1 "$dir/judge.out")" = "RESULT: FAIL" ]
python3 - "$dir/judge.json" "$dir/judge.xml" <<'PY'
import json, sys, xml.etree.ElementTree as ET
j = json.load(open(sys.argv[1]))
assert j["result"] == "fail" and [t["name"] for t in j["tests"]] == ["panel", "open", "noise"], j
assert [(f["x"], f["y"], f["kind"]) for f in j["tests"][1]["failures"]] == [(5, 7, "low"), (20, 3, "high")], j
suite = ET.parse(sys.argv[2]).getroot()
assert suite.tag == "testsuite" and suite.get("tests") == "3" and suite.get("failures") == "1", suite.attrib
cases = {c.get("name"): c for c in suite.findall("testcase")}
assert cases["open"].find("failure") is not None and cases["panel"].find("failure") is None
assert "X5 Y7" in cases["open"].find("failure").get("message")
PY
if [ ${#png[@]} -gt 0 ]; then
  [ "$(head -c 8 "$dir/judge.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ]
fi
out=$(TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:bridge-empty "$tavrin" fl-search)
grep -q '^0  kind 6 (bridge, no controller)' <<<"$out"
# firmlift: the usage run, and a silent run reporting to a listener.
firmlift=$4
if "$firmlift" >"$dir/usage" 2>&1; then false; else [ $? = 25 ]; fi
grep -q '=== Update Tool ===' "$dir/usage"
if "$firmlift" x.hex /s >/dev/null 2>&1; then false; else [ $? = 25 ]; fi
TAVRIN_TEMP_DIR=$dir/private "$tavrin" listen --as touchbench --seconds 20 >"$dir/listen" 2>&1 &
listener=$!
for _ in $(seq 100); do grep -q '^listening' "$dir/listen" 2>/dev/null && break; sleep 0.05; done
TAVRIN_TEMP_DIR=$dir/private TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:bridge-region \
  "$firmlift" "$dir/fw.hex" 0003 touchbench 82 BA /s >"$dir/silent"
kill -TERM "$listener"
wait "$listener" || true
grep -q '^\[Success\] Update firmware complete !!!' "$dir/silent"
# The upgrade history holds a line for it: device, image and its sum, versions, result.
python3 - "$dir/state/tavrin/upgrades.jsonl" "$dir/fw.hex" <<'PY'
import hashlib, json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
r = [l for l in lines if l["program"] == "firmlift"][-1]
assert r["result"] == "success" and r["productId"] == 3 and r["versionAfter"] == "1.5.0.3", r
assert r["sha256"] == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest(), r
assert r["file"] == sys.argv[2] and r["durationMs"] > 0 and r["time"].endswith("Z"), r
assert any(l["program"] == "tavrin" and l["action"] == "fl-program" for l in lines), lines
PY
[ "$(grep '^status' "$dir/listen" | head -1)" = 'status Search touch device...' ]
[ "$(grep '^status' "$dir/listen" | tail -1)" = 'status Firmware version : 1.5.0.3\r\n' ]
[ "$(grep -c '^progress' "$dir/listen")" -ge 64 ]
# A silent run whose product is not there fails: exit status 255 (-1).
if TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:bridge-region "$firmlift" "$dir/fw.hex" 0101 touchbench 82 BA /s >/dev/null; then
  false
else
  [ $? = 255 ]
fi
echo "devsim end-to-end: ok"

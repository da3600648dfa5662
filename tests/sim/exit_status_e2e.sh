#!/usr/bin/env bash
# Every verb exits with the status the table in `tavrin --help`, the man page and the README gives
# for the situation: no device, a bad file, a bad command line. (Interrupts and failed writes have
# tests of their own.)
set -uo pipefail
tavrin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data
export TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_PROGRAM_DIR=$dir QT_QPA_PLATFORM=offscreen
fw=$(cd "$(dirname "$0")/../.." && pwd)/sim/firmware/demo-firmware.hex
printf 'not a record\n' >"$dir/junk.csv"
printf '[open]\nmin = 900\nmax = 1200\n' >"$dir/limits.ini"
printf '[open]\nmin = 1200\nmax = 900\n' >"$dir/bad-limits.ini"
mkdir "$dir/out"
failures=0
row() {  # expected status, device scenario, arguments...
  local want=$1 scenario=$2
  shift 2
  local got=0
  TAVRIN_HID=scenario:$scenario timeout 60 "$tavrin" "$@" \
    >"$dir/stdout" 2>"$dir/stderr" </dev/null || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: tavrin $* (scenario $scenario): status $got, the table says $want"
    head -3 "$dir/stderr"
    failures=$((failures + 1))
  fi
}
# No device: 3.
row 3 empty cdc1 --frames 1
row 3 empty send Get_FW_Version
row 3 empty info
row 3 empty monitor --seconds 1
row 3 empty fl-program "$fw"
row 3 empty upgrade online "$fw"
row 3 empty upgrade blversion
row 3 empty upgrade program "$fw"
row 3 empty cdc capture --frames 1
row 3 empty cdc dump --out "$dir/out/dump.rtf"
row 3 empty judge --limits "$dir/limits.ini"
if "$tavrin" draw --help >/dev/null 2>&1; then row 3 empty draw --out "$dir/out/x.png" --seconds 1; fi
# A bad file (unreadable, not what it must be, an output folder that is not there): 4.
row 4 bridge-region cdc analyze "$dir/junk.csv"
row 4 bridge-region cdc analyze "$dir/missing.csv"
row 4 bridge-region cdc play "$dir/junk.csv"
row 4 bridge-region hex "$dir/junk.csv"
row 4 bridge-region hex "$dir/missing.hex"
row 4 bridge-region upgrade online "$dir/junk.csv"
row 4 bridge-region upgrade program "$dir/missing.hex"
row 4 bridge-region fl-program "$dir/junk.csv"
row 4 judge-good judge --limits "$dir/bad-limits.ini"
row 4 judge-good judge --limits "$dir/missing.ini"
row 4 judge-good judge --limits "$dir/limits.ini" --json "$dir/no-folder/report.json"
row 4 bridge-k7 cdc dump --out "$dir/no-folder/dump.rtf"
# A bad command line: 2.
row 2 bridge-region --no-such-option
row 2 bridge-region info --no-such-option
row 2 bridge-region cdc capture --option sideways
row 2 bridge-region cdc analyze "$dir/junk.csv" --option maximum
row 2 bridge-region upgrade online "$fw" --length 3
row 2 bridge-region replay-check
row 2 judge-good judge
# Success: 0.
row 0 bridge-region info
row 0 bridge-region hex "$fw"
row 0 empty list
# --json: one document on standard output whatever the ending, its exitStatus the process's.
json_row() {  # scenario, arguments...
  local scenario=$1 got=0
  shift
  TAVRIN_HID=scenario:$scenario timeout 60 "$tavrin" "$@" --json >"$dir/stdout" 2>"$dir/stderr" </dev/null || got=$?
  if ! python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert isinstance(d, (dict, list)); assert isinstance(d, list) or d["exitStatus"] == int(sys.argv[2]), d' \
    "$dir/stdout" "$got" 2>/dev/null; then
    echo "FAIL: tavrin $* --json (scenario $scenario, status $got): not one JSON document saying so"
    head -c 300 "$dir/stdout"
    failures=$((failures + 1))
  fi
}
json_row empty list
json_row empty info
json_row bridge-region info
json_row empty send Get_FW_Version
json_row bridge-region send Get_FW_Version
json_row empty cdc1 --frames 1
json_row usb-v1-40x cdc1 --frames 1
json_row empty cdc capture --frames 1
json_row empty cdc dump --out "$dir/out/dump.rtf"
json_row bridge-region cdc analyze "$dir/junk.csv"
json_row bridge-region cdc play "$dir/junk.csv"
json_row bridge-region hex "$fw"
json_row bridge-region hex "$dir/junk.csv"
json_row empty upgrade online "$fw"
json_row bridge-region upgrade online "$dir/junk.csv"
json_row empty upgrade blversion
json_row bridge-region fl-search
json_row bridge-region fl-program "$dir/junk.csv"
json_row empty fl-program "$fw"
json_row bridge-region replay-check "$dir/junk.csv"
[ "$failures" = 0 ] || { echo "$failures statuses differ from the table"; exit 1; }
echo "exit statuses: ok"

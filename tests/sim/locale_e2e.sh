#!/usr/bin/env bash
# Files and reports read the same whatever the user's locale: under a decimal-comma locale (made in
# this test's own folder when the system has none) the judge, which starts the toolkit for its
# picture, writes JSON, JUnit and records with decimal points, and its records read back through
# the analysis.
set -euo pipefail
tavrin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data TAVRIN_STORE=none
loc=de_DE.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  mkdir -p "$dir/locale"
  localedef -i de_DE -f UTF-8 "$dir/locale/$loc" >/dev/null 2>&1 || {
    echo "no de_DE locale and none can be made (the locales package is missing)"
    exit 77
  }
  export LOCPATH=$dir/locale
fi
[ "$(LC_ALL=$loc locale decimal_point)" = "," ] || { echo "the locale does not write a decimal comma"; exit 1; }
export LC_ALL=$loc LANG=$loc
if ! "$tavrin" draw --help >/dev/null 2>&1; then
  echo "built without the toolkit"
  exit 77
fi
mkdir "$dir/records"
printf '[panel]\nx = 20\ny = 14\n[open]\nmin = 900\nmax = 1200\n[noise]\nmax_pp = 20\n' >"$dir/limits.ini"
status=0
TAVRIN_OVERRIDE_INI=$dir/none.ini TAVRIN_HID=scenario:judge-nodes "$tavrin" judge --limits "$dir/limits.ini" \
  --settings "$dir/none-settings.ini" --json "$dir/judge.json" --junit "$dir/judge.xml" --png "$dir/judge.png" \
  --record-dir "$dir/records" >"$dir/judge.out" 2>"$dir/judge.err" || status=$?
[ "$status" = 1 ] || { cat "$dir/judge.out" "$dir/judge.err"; exit 1; }
python3 - "$dir/judge.json" "$dir/judge.xml" <<'PY'
import json, re, sys, xml.etree.ElementTree as ET
j = json.load(open(sys.argv[1]))
assert j["result"] == "fail", j
suite = ET.parse(sys.argv[2]).getroot()
for e in [suite] + suite.findall("testcase"):
    float(e.get("time"))  # "0,110" would not read
PY
if grep -rqE '[0-9],[0-9]+ *$|= *-?[0-9]+,[0-9]' "$dir/records"; then
  grep -rnE '[0-9],[0-9]+ *$|= *-?[0-9]+,[0-9]' "$dir/records" | head -3
  exit 1
fi
n=0
for r in "$dir"/records/*.csv; do
  "$tavrin" cdc analyze "$r" >"$dir/analyze.out" 2>&1 || { cat "$dir/analyze.out"; exit 1; }
  n=$((n + 1))
done
[ "$n" -gt 0 ]
echo "locale: ok"

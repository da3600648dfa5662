#!/usr/bin/env bash
# Two users on one machine (run as root; builds nothing: give the build folder, default build/):
#   scripts/two-user-check.sh [build]
# An attacker (uid 61001) plants links in a shared sticky folder and takes the victim's default
# private folder /tmp/tavrin-<uid> first; the victim (uid 61002) then saves a register dump, a
# chart grab, a simulator dump and a trace into the shared folder, and runs programs that need
# the private folder. Prints one line per check and exits non-zero when one fails.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
bin=$build/bin
[ "$(id -u)" = 0 ] || { echo "two-user-check: run as root (it acts as two other users)"; exit 2; }
command -v setpriv >/dev/null || { echo "two-user-check: needs setpriv (util-linux)"; exit 2; }

attacker=61001 victim=61002
work=$(mktemp -d /tmp/tavrin-two-users.XXXXXX)
chmod 755 "$work"
shared=$work/shared
mkdir -m 1777 "$shared"
home=$work/victim-home
mkdir -p "$home"
chown $victim:$victim "$home"
secret=$home/secret
echo "the victim's own file" > "$secret"
chown $victim:$victim "$secret"
chmod 600 "$secret"
before=$(sha256sum "$secret")
failures=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok    $name"; else echo "FAIL  $name"; failures=$((failures + 1)); fi
}
as() {  # as UID COMMAND...
  local uid=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" QT_QPA_PLATFORM=offscreen \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}

# The attacker's links, and the victim's private folder taken first.
as $attacker ln -s "$secret" "$shared/[Stage_1]regs.rtf"
as $attacker ln -s "$secret" "$shared/grab.png"
as $attacker mkdir -m 755 "$shared/dump"
as $attacker ln -s "$secret" "$shared/dump/tp.ini"
chmod 1777 "$shared/dump"
as $attacker ln -s "$secret" "$shared/run.trace"
rm -rf "/tmp/tavrin-$victim"
as $attacker mkdir -m 700 "/tmp/tavrin-$victim"

record=$top/tests/data/cdc/$(ls "$top/tests/data/cdc" | grep '\.csv$' | head -1)
cp "$record" "$work/record.csv"
chmod 644 "$work/record.csv"

as $victim env TAVRIN_HID=scenario:bridge-k7 \
  "$bin/tavrin" cdc dump --out "$shared/regs.rtf" --force >"$work/dump.out" 2>&1
echo "      dump: $(tail -1 "$work/dump.out")"
as $victim "$bin/capview2" --play "$work/record.csv" --grab "$shared/grab.png" >"$work/grab.out" 2>&1
echo "      grab: $(tail -1 "$work/grab.out")"
as $victim env TAVRIN_HID=scenario:bridge TAVRIN_SIM_DUMP="$shared/dump" "$bin/tavrin" info >"$work/simdump.out" 2>&1
echo "      simulator dump: $(grep -i 'dump\|cannot' "$work/simdump.out" | tail -1)"
as $victim env TAVRIN_HID=scenario:bridge TAVRIN_TRACE="$shared/run.trace" "$bin/tavrin" list >"$work/trace.out" 2>&1
echo "      trace: $(tail -1 "$work/trace.out")"
check "the victim's file is unchanged through every planted link" test "$(sha256sum "$secret")" = "$before"
check "the links are still links" test -L "$shared/[Stage_1]regs.rtf" -a -L "$shared/grab.png" -a -L "$shared/run.trace"

# The victim's programs work with /tmp/tavrin-<uid> taken by the attacker.
as $victim "$bin/tavrin" listen --as two-user-check --seconds 1 >"$work/listen.out" 2>&1
listen=$?
check "tavrin listen runs (exit $listen): $(head -1 "$work/listen.out")" test $listen -eq 0
check "a private folder under the victim's cache is used" test -d "$home/.cache/tavrin/tmp"
check "the attacker's folder is left alone" test "$(stat -c %u "/tmp/tavrin-$victim")" = $attacker

# An installed copy (root's files, as a package lays them out) run by the victim: TouchBench
# records the user's data folder as Main_Path, where CapView V2 puts its Record_File folder.
cmake --install "$build" --prefix "$work/inst" >/dev/null
as $victim env TAVRIN_HID=hidapi timeout 6 "$work/inst/bin/touchbench" >"$work/touchbench.out" 2>&1
ini=$home/.config/tavrin/TouchBenchPara.ini
mainPath=$(sed -n '/^\[Main_Path\]/,/^\[/{s/^Path=//p}' "$ini" 2>/dev/null | tr -d '\r')
echo "      installed TouchBench's Main_Path: $mainPath"
check "an installed copy records into the user's data folder" test "$mainPath" = "$home/.local/share/tavrin/"

rm -rf "$work" "/tmp/tavrin-$victim"
echo "$failures failed"
[ $failures -eq 0 ]

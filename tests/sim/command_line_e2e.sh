#!/usr/bin/env bash
# What scripts and shells rely on: --version in every program, tavrin-devsim's usage errors and
# scenario list, the completion offering verbs, actions and scenario names.
set -euo pipefail
bin=$1
top=$2
for p in tavrin tavrin-devsim firmlift; do
  # Whole outputs first: grep -q ends at its first match, and the writer would get SIGPIPE.
  grep -qE "^$p [0-9]+\.[0-9]+\.[0-9]+ \(Tavrin Bench\)$" <<<"$("$bin/$p" --version)"
done
status=0
"$bin/tavrin-devsim" --no-such-option 2>/dev/null || status=$?
[ "$status" -eq 2 ]
status=0
"$bin/tavrin-devsim" 2>/dev/null || status=$?
[ "$status" -eq 2 ]
grep -qP '^usb-region\t' <<<"$("$bin/tavrin-devsim" --list)"
grep -q '^  8  interrupted' <<<"$("$bin/tavrin" --help)"
complete_words() {
  PATH=$bin:$PATH bash -c 'source "$1"/packaging/completion/tavrin; source "$1"/packaging/completion/tavrin-devsim
    shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    if [ "$1" = tavrin ]; then _tavrin; else _tavrin_devsim; fi; echo "${COMPREPLY[*]}"' _ "$top" "$@"
}
[ "$(complete_words tavrin upgr)" = upgrade ]
[ "$(complete_words tavrin upgrade o)" = online ]
[ "$(complete_words tavrin --sim /x cd)" = "cdc cdc1" ]
[ "$(complete_words tavrin-devsim --scenario usb-re)" = usb-region ]
# The window programs answer -h without opening a window, and refuse what they do not know.
for p in touchbench capview2; do
  [ -x "$bin/$p" ] || continue
  grep -q "^$p: " <<<"$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$p" -h)"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin/$p" --no-such-option >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ]
done
echo "command line: ok"

#!/usr/bin/env bash
# Each verb's options are the same in its --help, in the man page and in what the completion
# offers; options that take one of a few words complete to those words, not to file names.
set -euo pipefail
bin=$1
top=$2
man=$top/packaging/man/tavrin.1
complete_words() {
  PATH=$bin:$PATH bash -c 'source "$1"/packaging/completion/tavrin
    shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tavrin; printf "%s\n" "${COMPREPLY[@]}"' _ "$top" "$@"
}
failures=0
while read -r -a verb; do
  # The verb's own options (the global --sim and --team, and --help, are everyone's).
  help=$("$bin/tavrin" "${verb[@]}" --help | grep -oE -- '--[a-z0-9-]+' | { grep -vxE -- '--(help|sim|team)' || true; } | sort -u)
  name=$(printf '%s ' "${verb[@]}" | sed 's/ $//; s/-/\\\\-/g')
  manline=$(grep -E "^\.B ${name} " "$man" | head -1 || true)
  inman=$({ grep -oE -- '\\-\\-[a-z0-9]+(\\-[a-z0-9]+)*' <<<"$manline" || true; } | sed 's/\\-/-/g' | sort -u)
  offered=$(complete_words tavrin "${verb[@]}" -- | { grep -vxE -- '--(help|sim|team)' || true; } | sort -u)
  for what in inman offered; do
    if [ "${!what}" != "$help" ]; then
      echo "FAIL: tavrin ${verb[*]}: --help has [$(echo $help)], ${what/inman/the man page} [$(echo ${!what})]"
      failures=$((failures + 1))
    fi
  done
done <<'VERBS'
list
info
monitor
send
draw
upgrade online
upgrade program
upgrade blversion
fl-search
fl-program
cdc capture
cdc dump
cdc analyze
cdc play
cdc1
judge
hex
listen
replay-check
VERBS
# Values, not file names.
[ "$(complete_words tavrin cdc1 --method "" | tr '\n' ' ')" = "trace x-driven y-driven " ]
[ "$(complete_words tavrin draw --style "" | tr '\n' ' ')" = "line ball regression " ]
[ "$(complete_words tavrin upgrade online --length "" | tr '\n' ' ')" = "32 16 8 4 " ]
[ "$failures" = 0 ] || exit 1
echo "options: ok"

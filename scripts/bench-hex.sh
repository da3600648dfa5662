#!/usr/bin/env bash
# Whole-process time of `tavrin hex` against srec_cat and Python's intelhex on the same
# 128 KiB HEX file (16-byte records), plus the in-process reader speeds (Google Benchmark).
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build" >/dev/null
bin=$top/build/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/image128k.hex
/usr/bin/python3 - "$file" <<'PY'
import random, sys
random.seed(1)
out = []
for a in range(0, 0x20000, 16):
    if a & 0xFFFF == 0:
        u = a >> 16
        out.append(":02000004%04X%02X" % (u, (0x100 - ((6 + (u >> 8) + (u & 0xFF)) & 0xFF)) & 0xFF))
    d = [random.randrange(256) for _ in range(16)]
    s = 16 + ((a >> 8) & 0xFF) + (a & 0xFF) + sum(d)
    out.append(":10%04X00%s%02X" % (a & 0xFFFF, "".join("%02X" % b for b in d), (0x100 - (s & 0xFF)) & 0xFF))
out.append(":00000001FF")
open(sys.argv[1], "w", newline="").write("\r\n".join(out) + "\r\n")
PY
echo "file: $(stat -c %s "$file") bytes"
runs=${RUNS:-30}
py=/usr/bin/python3  # Debian's, where python3-intelhex lives
time_ms() {  # mean wall milliseconds of a command over $runs runs
  local start end
  "$@" >/dev/null 2>&1 || { echo "bench-hex: failed: $*" >&2; exit 1; }
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v d=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", d / 1000000 / n }'
}
t_ours=$(time_ms "$bin/tavrin" hex "$file")
t_prog=$(time_ms "$bin/tavrin" hex --program "$file")
t_fl=$(time_ms "$bin/tavrin" hex --firmlift "$file")
t_srec=$(time_ms srec_cat "$file" -intel -o /dev/null -binary)
t_py=$(time_ms "$py" -c "import intelhex,sys; intelhex.IntelHex(sys.argv[1])" "$file")
printf '%-34s %8s ms\n' "tavrin hex" "$t_ours" "tavrin hex --program" "$t_prog" \
  "tavrin hex --firmlift" "$t_fl" "srec_cat -intel -o /dev/null -binary" "$t_srec" \
  "python3 intelhex.IntelHex(file)" "$t_py"
awk -v a="$t_ours" -v b="$t_srec" -v c="$t_py" \
  'BEGIN { printf "ratio tavrin hex / srec_cat:  %.3f\nratio tavrin hex / intelhex:  %.3f\n", a / b, a / c }'
"$bin/hex_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E 'Reader|Benchmark'

# Wall time on a small or busy machine is mostly process creation; instruction counts
# (callgrind) show the work each program does, repeatably.
if command -v valgrind >/dev/null; then
  irefs() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/refs:/ { gsub(",", "", $NF); print $NF }' || true
  }
  i_ours=$(irefs "$bin/tavrin" hex "$file")
  i_srec=$(irefs srec_cat "$file" -intel -o /dev/null -binary)
  i_py=$(irefs "$py" -c "import intelhex,sys; intelhex.IntelHex(sys.argv[1])" "$file")
  printf '%-34s %12s instructions\n' "tavrin hex" "$i_ours" "srec_cat" "$i_srec" "python3 intelhex" "$i_py"
  awk -v a="$i_ours" -v b="$i_srec" -v c="$i_py" \
    'BEGIN { printf "instructions tavrin hex / srec_cat: %.3f\ninstructions tavrin hex / intelhex: %.4f\n", a / b, a / c }'
fi

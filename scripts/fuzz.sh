#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 60):
#   scripts/fuzz.sh [seconds] [target ...]
# Findings land in fuzz-out/<target>/ (crash-* files); the corpus grows in fuzz-out/corpus-*.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hex_loader_fuzz firmlift_hex_fuzz report_descriptor_fuzz ini_fuzz sim_wire_fuzz link_fuzz touch_fuzz mapping_fuzz record_fuzz firmlift_answers_fuzz owner_record_fuzz cdc_frame_fuzz cdc_session_fuzz trace_fuzz cdc1_fuzz judge_limits_fuzz)
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_BUILD_FUZZ=ON >/dev/null
cmake --build "$top/build-fuzz" --target "${targets[@]}"
for t in "${targets[@]}"; do
  out=$top/fuzz-out/$t
  corpus=$top/fuzz-out/corpus-$t
  mkdir -p "$out" "$corpus"
  case $t in
    hex_loader_fuzz|firmlift_hex_fuzz) cp "$top"/tests/data/hex/*.hex "$corpus"/ ;;
    record_fuzz) cp "$top"/tests/data/cdc/*.csv "$corpus"/ ;;
    trace_fuzz) cp "$top"/tests/data/trace/*.trace "$corpus"/ ;;
    judge_limits_fuzz) cp "$top"/tests/data/judge/*.seed "$corpus"/ ;;
  esac
  echo "== $t ($seconds s)"
  "$top/build-fuzz/bin/$t" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/" \
    -print_final_stats=1 "$corpus" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done' || true
done

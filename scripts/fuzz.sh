#!/usr/bin/env bash
# Builds the .mobaconf parser's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a fixed time.
# Usage: scripts/fuzz.sh [seconds, default 60] [build dir, default build-fuzz]
# Inputs the run finds are kept in <build dir>/corpus, seeded from tests/fuzz/corpus;
# a crashing input is written to <build dir> and the script fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
OUT="${2:-$ROOT/build-fuzz}"
CXX="${FUZZ_CXX:-clang++}"

mkdir -p "$OUT/corpus"
"$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$ROOT/src" \
  "$ROOT/tests/fuzz/mobaconf_fuzz.cpp" \
  "$ROOT/src/importer/mobaconf_importer.cpp" \
  "$ROOT/src/plugin/import_result.cpp" \
  -o "$OUT/mobaconf_fuzz"

cd "$OUT"
# -max_len lets inputs grow to many lines; -timeout catches a hang on one input.
./mobaconf_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$ROOT/tests/fuzz/mobaconf.dict" -print_final_stats=1 "$OUT/corpus" "$ROOT/tests/fuzz/corpus"

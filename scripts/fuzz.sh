#!/usr/bin/env bash
# Builds the parsers' fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a fixed time.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [build dir, default build-fuzz] [target...]
# Each target compiles just the sources it needs. Inputs a run finds are kept
# in <build dir>/corpus/<target>, seeded from tests/fuzz/corpus/<target>; a
# crashing input is written to <build dir> as crash-* (or timeout-*, leak-*)
# and the script fails once every target has run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-30}"
OUT="${2:-$ROOT/build-fuzz}"
shift $(( $# < 2 ? $# : 2 ))
CXX="${FUZZ_CXX:-clang++}"
S="$ROOT/src"

# target: its sources beyond tests/fuzz/<target>.cpp, then the libraries it links.
declare -A SOURCES=(
  [mobaconf_fuzz]="$S/importer/mobaconf_importer.cpp $S/importer/putty_host_key.cpp $S/plugin/import_result.cpp $S/base/encoding.cpp"
  [bridge_fuzz]="$S/bridge/dispatcher.cpp $S/bridge/registry.cpp $S/bridge/convert.cpp $S/bridge/task_pool.cpp $S/base/secret.cpp $S/base/guarded.cpp $S/base/log.cpp"
  [cwd_fuzz]="$S/ssh/cwd_tracker.cpp"
  [frame_fuzz]="$S/rdp/frame_updates.cpp $S/rdp/pixel_buffer.cpp $S/base/encoding.cpp"
  [key_fuzz]="$S/credentials/private_key.cpp $S/credentials/pem_block.cpp $S/base/encoding.cpp $S/base/secret.cpp"
)
declare -A LIBS=(
  [mobaconf_fuzz]="$(pkg-config --libs libcrypto)"
  [bridge_fuzz]="$(pkg-config --libs libcrypto fmt) -pthread"
  [frame_fuzz]="$(pkg-config --libs libturbojpeg libcrypto) -pthread"
  [key_fuzz]="$(pkg-config --libs libssh libcrypto)"
)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(mobaconf_fuzz bridge_fuzz cwd_fuzz frame_fuzz key_fuzz)

mkdir -p "$OUT"
# Two at a time, one per core: each target builds and fuzzes on one thread.
# Each job's output goes to its own log, printed whole when the job ends.
build() {
  local t="$1"
  echo "== building $t"
  # shellcheck disable=SC2086
  "$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$S" "$ROOT/tests/fuzz/$t.cpp" ${SOURCES[$t]} ${LIBS[$t]:-} -o "$OUT/$t"
}

fuzz() {
  local t="$1"
  echo "== fuzzing $t for $SECONDS_TO_RUN s"
  mkdir -p "corpus/$t"
  local DICT=()
  [ -f "$ROOT/tests/fuzz/${t%_fuzz}.dict" ] && DICT=(-dict="$ROOT/tests/fuzz/${t%_fuzz}.dict")
  # A target's known leaks inside a library are named in tests/fuzz/<name>.lsan.supp;
  # matching them needs whole stacks, not the fast unwinder's.
  local SUPP="$ROOT/tests/fuzz/${t%_fuzz}.lsan.supp"
  local ENV=()
  [ -f "$SUPP" ] && ENV=(LSAN_OPTIONS="suppressions=$SUPP" ASAN_OPTIONS="fast_unwind_on_malloc=0")
  # -max_len lets inputs grow to many lines; -timeout catches a hang on one input.
  env "${ENV[@]}" "./$t" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    "${DICT[@]}" -print_final_stats=1 "corpus/$t" "$ROOT/tests/fuzz/corpus/$t"
}

# Runs "$1 target" for every target, two at a time; the targets whose job
# failed are added to FAILED.
FAILED=()
pairs() {
  local step="$1" i t
  for ((i = 0; i < ${#TARGETS[@]}; i += 2)); do
    local pids=() names=()
    for t in "${TARGETS[@]:i:2}"; do
      "$step" "$t" >"$OUT/$t.$step.log" 2>&1 &
      pids+=($!) names+=("$t")
    done
    for j in "${!pids[@]}"; do
      wait "${pids[$j]}" || FAILED+=("${names[$j]}")
      cat "$OUT/${names[$j]}.$step.log"
    done
  done
}

pairs build
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "fuzz targets did not build: ${FAILED[*]}" >&2
  exit 1
fi
cd "$OUT"
# Every target runs even after one fails, so one run reports them all.
pairs fuzz
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "fuzzing failed: ${FAILED[*]}" >&2
  exit 1
fi

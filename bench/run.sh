#!/usr/bin/env bash
# Runs every benchmark against the real peers and prints one table of figures,
# each beside its goal and, where there is one, the peer's figure from the
# same run. Usage: bench/run.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
if [ "${TARNEL_BENCH_NO_BUILD:-}" != 1 ]; then
  bash "$ROOT/scripts/setup.sh" >/dev/null
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" >/dev/null
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT

run() { # name, command...
  local name="$1"; shift
  echo "running $name... (at $((SECONDS / 60))m$((SECONDS % 60))s)" >&2
  if ! "$@" 2>"$results.err" | grep $'^RESULT\t' >>"$results"; then
    echo "benchmark $name failed:" >&2
    tail -20 "$results.err" >&2
  fi
}

# Native benchmarks built by CMake (bench_*).
for exe in "$BUILD"/bench/bench_*; do
  [ -x "$exe" ] || continue
  args=()
  # CI's quick run soaks for six seconds (a minute by default).
  if [ "$(basename "$exe")" = bench_soak ] && [ -n "${TARNEL_BENCH_QUICK:-}" ]; then args=(0.1); fi
  run "$(basename "$exe")" "$exe" "${args[@]}"
done
# Benchmarks in the real window (Node + WebKitWebDriver).
for js in "$ROOT"/bench/*.bench.js; do
  [ -f "$js" ] && run "$(basename "$js")" env TARNEL_BIN="$BUILD/tarnel" TARNEL_DEV_BIN="$BUILD/tarnel-dev" node "$js"
done

printf '\n%-52s %14s %-8s %-24s %s\n' "benchmark" "value" "unit" "goal" "peer"
printf '%s\n' "--------------------------------------------------------------------------------------------------------------------"
while IFS=$'\t' read -r _ name value unit goal peer; do
  printf '%-52s %14s %-8s %-24s %s\n' "$name" "$value" "$unit" "$goal" "$peer"
done <"$results"

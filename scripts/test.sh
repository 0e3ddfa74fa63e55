#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the page's type checks and lint,
# the Debian package's check, the C++ unit tests, the page's Vitest tests and
# the end-to-end tests in the real window (build/), the core's tests again
# under AddressSanitizer and ThreadSanitizer, the lock notes checked by Clang,
# and the parsers' fuzzing.
#
# A failed test fails the run: nothing is run twice. Time goes where the
# machine is idle: while the main suites wait on real servers and the window,
# the other builds compile beside them at the lowest priority.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
# Each stage says when it starts, so a slow run shows where its time went.
stage() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
bash scripts/setup.sh

# Every build here is a unity build: a few large translation units compile in
# well under half the time of one per file. A compiler cache (ccache, outside
# the clone) makes a build of unchanged code cheap; from empty it is correct.
UNITY=-DCMAKE_UNITY_BUILD=ON
CORE_ONLY=(-DTARNEL_WITH_SHELL=OFF -DTARNEL_WITH_BENCH=OFF)

stage "build"
bash scripts/build.sh "$ROOT/build" $UNITY
bash scripts/check-hardening.sh "$ROOT/build/tarnel"

# --- the other builds, in the background --------------------------------------
sanitizer_build() {
  # Twice the default batch: fewer, larger units parse the heavy headers
  # fewer times.
  bash scripts/build.sh "$ROOT/build-$1" "${CORE_ONLY[@]}" -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE="$1" \
    $UNITY -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
}
lock_notes() {
  # Clang reads the lock notes (GUARDED_BY, REQUIRES, ...) and fails the build
  # on a field used without its lock. The core alone: the checks are in it.
  cmake -S "$ROOT" -B "$ROOT/build-clang" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug "${CORE_ONLY[@]}" -DTARNEL_WITH_TESTS=OFF $UNITY \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >/dev/null
  cmake --build "$ROOT/build-clang" --target tarnel_core
  # ...and the check bites: a field written without its lock does not compile.
  if printf '#include "base/mutex.h"\nstruct S { tarnel::Mutex mu; int x GUARDED_BY(mu) = 0; void f() { x = 1; } };\n' |
    clang++ -std=c++20 -I"$ROOT/src" -x c++ -fsyntax-only -Wthread-safety -Werror=thread-safety - 2>/dev/null; then
    echo "Clang accepted a field used without its lock: the lock notes are not checked" >&2
    return 1
  fi
}
BACKGROUND_LOG="$ROOT/build/background.log"
# A process group of its own (job control on for the spawn), so a failure in
# the foreground can end the whole of it.
set -m
(
  set -e
  # Builds take what the suites leave of the machine, never the other way round.
  renice -n 19 -p $BASHPID >/dev/null
  stage "page type checks and lint"
  bash scripts/page-checks.sh
  stage "lock notes checked by Clang"
  lock_notes
  for san in address thread; do
    stage "build under the $san sanitizer"
    sanitizer_build "$san"
  done
  stage "background builds done"
) >"$BACKGROUND_LOG" 2>&1 &
BACKGROUND=$!
set +m
join_background() {
  local rc=0
  wait "$BACKGROUND" || rc=$?
  echo "---- background: page checks and builds"
  cat "$BACKGROUND_LOG"
  echo "----"
  if [ "$rc" -ne 0 ]; then
    echo "a background stage failed (see above)" >&2
    exit "$rc"
  fi
}
# A failure in the foreground still ends the background builds.
trap 'kill -CONT -- -$BACKGROUND 2>/dev/null; kill -- -$BACKGROUND 2>/dev/null || true' EXIT

stage "Debian package (built from build/, validated, installed, started, purged)"
bash scripts/package-check.sh "$ROOT/build"

stage "all suites (unit, page, end-to-end)"
export TARNEL_E2E_ARTIFACTS="$ROOT/build/e2e-artifacts"
mkdir -p "$TARNEL_E2E_ARTIFACTS"
# Tests against real servers each start their own, on their own ports and
# folders, and mostly wait on them: several run at once. End-to-end tests
# run one at a time (RUN_SERIAL in tests/CMakeLists.txt), on their own.
SERVER_JOBS=4
suites() { ctest --test-dir "$1" --output-on-failure --timeout 900 "${@:2}"; }
suites build -L unit -j2
suites build -L 'integration|frontend' -j"$SERVER_JOBS"
# The window's tests draw and wait as on a user's machine: the background
# builds hold still meanwhile.
kill -STOP -- -"$BACKGROUND" 2>/dev/null || true
suites build -L e2e
kill -CONT -- -"$BACKGROUND" 2>/dev/null || true

stage "waiting for the background builds"
join_background
trap - EXIT

for san in address thread; do
  stage "core under the $san sanitizer"
  suites "build-$san" -L unit -j2
  suites "build-$san" -L integration -j"$SERVER_JOBS"
done

if [ -x scripts/fuzz.sh ]; then
  stage "fuzzing"
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-30}"
fi
stage "all suites passed"

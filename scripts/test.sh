#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the Debian package's check, the
# C++ unit tests, the page's Vitest tests and the end-to-end tests in the real
# window (build/), then the core's tests again under AddressSanitizer and
# ThreadSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
# Each stage says when it starts, so a slow run shows where its time went.
stage() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
bash scripts/setup.sh

stage "page type checks and lint"
bash scripts/page-checks.sh

# Every build here is a unity build: a few large translation units compile in
# well under half the time of one per file, and the build is from scratch.
UNITY=-DCMAKE_UNITY_BUILD=ON

stage "build"
bash scripts/build.sh "$ROOT/build" $UNITY
bash scripts/check-hardening.sh "$ROOT/build/tarnel"

stage "Debian package (built from build/, validated, installed, started, purged)"
bash scripts/package-check.sh "$ROOT/build"

# Clang reads the lock notes (GUARDED_BY, REQUIRES, ...) and fails the build
# on a field used without its lock. The core alone: the checks are in it.
stage "lock notes checked by Clang"
cmake -S "$ROOT" -B "$ROOT/build-clang" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DTARNEL_WITH_SHELL=OFF -DTARNEL_WITH_BENCH=OFF -DTARNEL_WITH_TESTS=OFF $UNITY \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >/dev/null
cmake --build "$ROOT/build-clang" --target tarnel_core
# ...and the check bites: a field written without its lock does not compile.
if printf '#include "base/mutex.h"\nstruct S { tarnel::Mutex mu; int x GUARDED_BY(mu) = 0; void f() { x = 1; } };\n' |
  clang++ -std=c++20 -I"$ROOT/src" -x c++ -fsyntax-only -Wthread-safety -Werror=thread-safety - 2>/dev/null; then
  echo "Clang accepted a field used without its lock: the lock notes are not checked" >&2
  exit 1
fi

stage "all suites (unit, page, end-to-end)"
export TARNEL_E2E_ARTIFACTS="$ROOT/build/e2e-artifacts"
mkdir -p "$TARNEL_E2E_ARTIFACTS"
# A test that fails runs once more, as under the sanitizers: a large paste
# into a busy session has been seen to lose its connection once in a dozen
# runs on a loaded machine (libssh reports "Packet len too high"), which is
# still being chased.
# Unit tests keep to themselves and run two at a time; the tests against real
# servers and in the real window run one at a time.
main_suites() { ctest --test-dir build --output-on-failure --timeout 900 --repeat until-pass:2 "$@"; }
main_suites -L unit -j2
main_suites -LE unit

for san in address thread; do
  stage "core under the $san sanitizer"
  # Twice the default batch: fewer, larger units parse the heavy headers
  # fewer times (on two cores the address build took 5.2 min, not 6.7).
  bash scripts/build.sh "$ROOT/build-$san" -DTARNEL_WITH_SHELL=OFF -DTARNEL_WITH_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=$san $UNITY -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
  # FreeRDP's client-channel threads have crashed now and then after a
  # refused connect under the sanitizers (inside the library); a failed test
  # runs once more.
  suites() { ctest --test-dir "build-$san" --output-on-failure --timeout 600 --repeat until-pass:2 "$@"; }
  # Unit tests keep to themselves and run two at a time; the tests against
  # real servers run one at a time.
  suites -L unit -j2
  suites -L integration
done

if [ -x scripts/fuzz.sh ]; then
  stage "fuzzing"
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-30}"
fi
stage "all suites passed"

#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the C++ unit tests, the page's
# Vitest tests and the end-to-end tests in the real window (build/), then the
# core's tests again under AddressSanitizer and ThreadSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh

echo "== build"
bash scripts/build.sh "$ROOT/build"

echo "== all suites (unit, page, end-to-end)"
export TARNEL_E2E_ARTIFACTS="$ROOT/build/e2e-artifacts"
mkdir -p "$TARNEL_E2E_ARTIFACTS"
ctest --test-dir build --output-on-failure --timeout 900

for san in address thread; do
  echo "== core under the $san sanitizer"
  bash scripts/build.sh "$ROOT/build-$san" -DTARNEL_WITH_SHELL=OFF -DTARNEL_WITH_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=$san
  # FreeRDP's client-channel threads have crashed now and then after a
  # refused connect under the sanitizers (inside the library); a failed test
  # runs once more.
  ctest --test-dir "build-$san" --output-on-failure --timeout 600 -L "unit|integration" --repeat until-pass:2
done

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-60}"
fi
echo "== all suites passed"

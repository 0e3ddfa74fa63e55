#!/usr/bin/env bash
# Configures and builds Tarnel into build/ (or $1). Assumes scripts/setup.sh ran.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" >/dev/null
cmake --build "$BUILD"

#!/usr/bin/env bash
# Type checks and lint of the page; fails on the first error either reports.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
npm run typecheck
npm run lint

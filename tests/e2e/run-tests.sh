#!/usr/bin/env bash
# Runs browser test files, several at a time, each file in a node process of its own with a
# host and a chromium of its own; skips (77) when playwright-core or chromium is missing.
#
#   tests/e2e/run-tests.sh                      # every *.test.mjs, as many at once as half the cores
#   tests/e2e/run-tests.sh panel.test.mjs       # one file (or several)
#   E2E_JOBS=2 tests/e2e/run-tests.sh           # at most two files at once
#
# It runs what the main build built (build/bin, build/tree) unless TAVREL_BIN_DIR and
# TAVREL_TREE say otherwise; NODE names the node to use. ctest runs each file as e2e.<name>.
set -euo pipefail
node="${NODE:-node}"
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  echo "playwright-core is not installed (scripts/setup runs npm install here): skipped"
  exit 77
fi
if ! command -v chromium >/dev/null && [ ! -x /usr/bin/chromium ]; then
  echo "chromium is not installed: skipped"
  exit 77
fi
[ $# -gt 0 ] || set -- ./*.test.mjs
jobs="${E2E_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
exec "$node" --test --test-concurrency="$jobs" "$@"

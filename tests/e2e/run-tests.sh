#!/usr/bin/env bash
# Runs the browser tests one file at a time; skips (77) when playwright-core or chromium is missing.
set -euo pipefail
node="${1:-node}"
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  echo "playwright-core is not installed (scripts/setup runs npm install here): skipped"
  exit 77
fi
if ! command -v chromium >/dev/null && [ ! -x /usr/bin/chromium ]; then
  echo "chromium is not installed: skipped"
  exit 77
fi
exec "$node" --test --test-concurrency=1 ./*.test.mjs

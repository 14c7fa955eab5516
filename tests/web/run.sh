#!/usr/bin/env bash
# Installs what the browser tests need (Debian's headless Chromium, Node and
# npm when missing, puppeteer-core as the lock file pins it) and runs them:
#
#   tests/web/run.sh --dist DIR --cli ZINTARO_CLI [--shots DIR]
#
# npm ci runs only when the lock file changed since the last install, so a
# second run needs no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
need=(chromium-headless-shell)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
"$here/../../scripts/setup.sh" "${need[@]}"
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.installed-lock.json"; then
  (cd "$here" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$here/node_modules/.installed-lock.json"
fi
exec node "$here/page-test.js" "$@"

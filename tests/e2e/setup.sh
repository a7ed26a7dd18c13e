#!/bin/sh
# Installs what the browser tests need, only when missing: Debian's chromium
# and node, and playwright-core into tests/e2e/node_modules (no browser
# download; the tests drive the chromium found on PATH).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)

missing=""
command -v chromium >/dev/null 2>&1 || missing="$missing chromium"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "e2e setup: installing$missing" >&2
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

if [ ! -f "$HERE/node_modules/playwright-core/package.json" ]; then
  echo "e2e setup: installing playwright-core" >&2
  (cd "$HERE" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

#!/usr/bin/env bash
# Installs the browser tests' packages from their lock (npm ci), unless the
# installed ones already come from this very lock.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"

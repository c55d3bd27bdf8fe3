#!/usr/bin/env bash
# Builds everything and runs every test. With "asan" or "tsan" as argument,
# builds and runs the tests under that sanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/browser-test-deps.sh
preset="${1:-default}"
cmake --workflow --preset "$preset"

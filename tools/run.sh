#!/usr/bin/env bash
# Builds the program and starts it in emulation, so that it runs without an
# inverter on the line. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/torvenix -emu "$@"

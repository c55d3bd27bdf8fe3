#!/usr/bin/env bash
# Builds the program and starts it connected to the bundled inverter
# simulator, so that it shows a live drive without one on the line.
# Extra arguments go to the program (for example -type M110); the simulator
# serves the model the program uses (tools/run-simulated.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target torvenix torvenix-sim

exec tools/run-simulated.sh build "$@"

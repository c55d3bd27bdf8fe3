#!/usr/bin/env bash
# Builds the program and starts it connected to the bundled inverter
# simulator, so that it shows a live drive without one on the line.
# Extra arguments go to the program (for example -type M110).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target torvenix torvenix-sim

model=$(sed -n 's/^ "type": "\(.*\)",$/\1/p' data/config.json)
for ((i = 1; i <= $#; i++)); do
  if [[ "${!i}" == "-type" || "${!i}" == "--type" ]]; then
    j=$((i + 1))
    model="${!j}"
  elif [[ "${!i}" == -type=* || "${!i}" == --type=* ]]; then
    model="${!i#*=}"
  fi
done

out=$(mktemp)
build/tools/simulator/torvenix-sim --model "$model" > "$out" &
sim=$!
trap 'kill $sim 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do
  [ -s "$out" ] && break
  sleep 0.1
done
device=$(head -n 1 "$out")
if [ -z "$device" ]; then
  echo "the inverter simulator did not start" >&2
  exit 1
fi
echo "simulated inverter $model on $device"
build/torvenix -serialport "$device" "$@"

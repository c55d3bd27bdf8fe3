#!/usr/bin/env bash
# Runs a built program connected to the inverter simulator, the simulator
# serving the model the program will use: -type among the arguments if
# given, else the "type" saved in the program's config.json, else the
# built-in default.
#
#   tools/run-simulated.sh BUILD_DIR [program options]
#
# BUILD_DIR holds torvenix and tools/simulator/torvenix-sim; the program
# works in its own directory, so its saved configuration is
# BUILD_DIR/config.json. Ctrl+C reaches the program alone: it closes the line
# while the simulator still serves it, and the simulator is stopped after
# the program has ended.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
shift

# The first "type" member, in any letter case, as the program reads it.
typeIn() {
  grep -o -i '"type"[[:space:]]*:[[:space:]]*"[^"]*"' "$1" | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/'
}

model=""
from=""
if [ -f "$build/config.json" ]; then
  model=$(typeIn "$build/config.json" || true)
  [ -n "$model" ] && from="the saved configuration $build/config.json"
fi
if [ -z "$model" ]; then
  model=$(typeIn "$root/data/config.json")
  from="the built-in configuration"
fi
for ((i = 1; i <= $#; i++)); do
  if [[ "${!i}" == "-type" || "${!i}" == "--type" ]]; then
    j=$((i + 1))
    model="${!j:-}"
    from="the -type option"
  elif [[ "${!i}" == -type=* || "${!i}" == --type=* ]]; then
    model="${!i#*=}"
    from="the -type option"
  fi
done

out=$(mktemp)
# A session of its own: the terminal's Ctrl+C goes to the program only.
setsid "$build/tools/simulator/torvenix-sim" --model "$model" > "$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do
  [ -s "$out" ] && break
  sleep 0.1
done
device=$(head -n 1 "$out")
if [ -z "$device" ]; then
  echo "the inverter simulator did not start" >&2
  exit 1
fi
echo "simulated inverter $model on $device (the model of $from)"
"$build/torvenix" -serialport "$device" "$@"

#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any of them is missing. Runs apt-get as root, or through sudo. With "clang"
# as argument, also clang 14 and its runtime libraries (libFuzzer, the
# sanitizers), which the "clang" and "fuzz" presets build with.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libssl-dev zlib1g-dev libgtest-dev libmodbus-dev
  libcpp-httplib-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libsqlite3-dev
  libmosquitto-dev libargon2-dev
  openssl chromium
  # the fleet tests: a real broker, promtool and a real Prometheus
  mosquitto prometheus
  # the gateway tests: Modbus TCP clients that are not the program's own
  # (pymodbus imports its serial part, python3-serial-asyncio, with the rest)
  mbpoll python3-pymodbus python3-serial-asyncio
  # the Home Assistant announcements: their templates rendered as it renders them
  python3-jinja2
  # the Debian package: its dependencies found, the unit, the manual page and the
  # example configuration checked
  dpkg-dev file systemd groff-base jq
)
[ "${1:-}" = clang ] && packages+=(clang-14 libclang-rt-14-dev)
# Node.js for the browser tests (18 or later: Debian 12's own will do), from
# Debian only when none is installed.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# The Debian package as CPack builds it from the build tree: its files and
# control data, its maintainer scripts, the service unit as systemd reads it,
# the udev rule's syntax, the manual page, the Prometheus alert rules by
# promtool, the Grafana dashboard, and the program started on the example
# configuration and stopped the way the unit starts and stops it.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check "what" command...: a failed check is reported and counted
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
has_line() { grep -qxF -- "$2" <<<"$1"; }
has() { grep -qF -- "$2" <<<"$1"; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/out/torvenix_*_*.deb)
echo "package: $(basename "$deb")"

# Contents.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/torvenix ./usr/lib/systemd/system/torvenix.service \
  ./usr/lib/udev/rules.d/60-torvenix-serial.rules ./usr/share/man/man1/torvenix.1.gz \
  ./usr/share/doc/torvenix/copyright ./usr/share/doc/torvenix/licenses/vue.txt ./usr/share/doc/torvenix/README.md \
  ./usr/share/doc/torvenix/examples/config.json ./usr/share/doc/torvenix/examples/torvenix-alerts.yml \
  ./usr/share/torvenix/grafana/torvenix-grafana.json; do
  check "contains $f" has_line "$contents" "$f"
done
check "installs under /usr only" bash -c '! grep -v "^\./usr/" <<<"$1"' _ "$contents"
modes=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/torvenix" {print $1, $2}')
check "the program is root's and executable" test "$modes" = "-rwxr-xr-x root/root"

# Control data.
info=$(dpkg-deb -I "$deb")
check "named torvenix" has "$info" " Package: torvenix"
check "depends on the broker client library" has "$info" "libmosquitto1"
check "depends on adduser for its user" has "$info" " Depends: adduser"
for s in postinst prerm postrm; do check "has $s" has "$info" " $s "; done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do check "$s is valid sh" sh -n "$work/control/$s"; done
check "postinst makes the system user" grep -q "adduser --system --group --home /var/lib/torvenix" "$work/control/postinst"
check "postinst puts it into dialout" grep -q "adduser --quiet torvenix dialout" "$work/control/postinst"
check "the state goes on purge only" bash -c \
  'awk "/^  purge\)/,/;;/" "$1" | grep -q "rm -rf /var/lib/torvenix" && [ "$(grep -c "rm -rf" "$1")" = 1 ]' _ "$work/control/postrm"

dpkg-deb -x "$deb" "$work/root"
root=$work/root

# The unit as systemd reads it: no warning of any kind. systemd-analyze wants
# the program where ExecStart names it and the manual page where man finds
# it; the copy differs from the packaged unit in the program's path only.
unit=$root/usr/lib/systemd/system/torvenix.service
mkdir -p "$work/verify"
sed "s#^ExecStart=/usr/bin/torvenix #ExecStart=$root/usr/bin/torvenix #" "$unit" >"$work/verify/torvenix.service"
verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/verify/torvenix.service" 2>&1) && status=0 || status=$?
echo "$verify"
check "systemd-analyze verify passes without a word" test "$status:$verify" = "0:"
for line in "User=torvenix" "SupplementaryGroups=dialout" "StateDirectory=torvenix" \
  "WorkingDirectory=/var/lib/torvenix" "ExecStart=/usr/bin/torvenix -browser=false -wd /var/lib/torvenix" \
  "Restart=on-failure"; do
  check "unit: $line" grep -qxF "$line" "$unit"
done
check "unit keeps the serial devices visible" bash -c '! grep -Eq "^(PrivateDevices=yes|DevicePolicy=)" "$1"' _ "$unit"
systemd-analyze security --offline=yes "$work/verify/torvenix.service" 2>/dev/null | tail -1 || true

# The udev rule: udevadm of Debian 12 has no "verify", so its syntax is
# checked here: KEY[{attr}]OP"value" pairs, match operators on match keys,
# assignments on assignment keys, at least one assignment in each rule.
rules=$root/usr/lib/udev/rules.d/60-torvenix-serial.rules
syntax=$(awk '
  BEGIN {
    split("ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTR ATTRS SYSCTL TAG TAGS ENV CONST TEST PROGRAM RESULT", m, " ")
    for (i in m) match_key[m[i]] = 1
    split("NAME SYMLINK OWNER GROUP MODE SECLABEL ATTR SYSCTL ENV TAG RUN LABEL GOTO IMPORT OPTIONS", a, " ")
    for (i in a) assign_key[a[i]] = 1
  }
  /^[ \t]*(#|$)/ { next }
  {
    n = split($0, pairs, /,[ \t]*/)
    assigns = 0
    for (i = 1; i <= n; i++) {
      p = pairs[i]
      if (!match(p, /^[A-Z_]+(\{[A-Za-z0-9_.\/-]+\})?(==|!=|\+=|-=|:=|=)"[^"]*"$/)) { print NR ": bad pair: " p; continue }
      key = p; sub(/[{=!+:-].*/, "", key)
      op = p; sub(/^[A-Z_]+(\{[^}]*\})?/, "", op); sub(/".*/, "", op)
      if (op == "==" || op == "!=") { if (!(key in match_key)) print NR ": " key " cannot be matched" }
      else { assigns++; if (!(key in assign_key)) print NR ": " key " cannot be assigned" }
    }
    if (assigns == 0) print NR ": a rule that assigns nothing"
  }
' "$rules")
echo "$syntax"
check "udev rule syntax" test -z "$syntax"
for vendor in 0403 1a86 10c4; do
  check "udev: adapters of $vendor in dialout" grep -q "ATTRS{idVendor}==\"$vendor\", GROUP=\"dialout\"" "$rules"
done
check "udev: FTDI latency timer 1 ms" grep -q 'DRIVER=="ftdi_sio", ATTR{latency_timer}="1"' "$rules"

# The manual page: every option of the program's list, and nothing that man
# warns about.
page=$(zcat "$root/usr/share/man/man1/torvenix.1.gz")
options=$("$root/usr/bin/torvenix" -h 2>&1 | awk '/^  -/ {print $1}')
for o in $options; do check "manual page: $o" has "$page" ".B \\${o}"; done
# ... and every key of the example configuration, nested ones as mb.port.
example=$root/usr/share/doc/torvenix/examples/config.json
keys=$(jq -r 'def keys_of($p): to_entries[] | select(.key | startswith("//") | not) | .key as $k
  | if (.value | type) == "object" and (.value | length) > 0 then .value | keys_of($p + $k + ".") else $p + $k end;
  keys_of("")' "$example")
check "the example configuration has keys" test "$(wc -l <<<"$keys")" -gt 30
for k in $keys; do check "manual page: configuration key $k" has_line "$page" ".B $k"; done
warnings=$(zcat "$root/usr/share/man/man1/torvenix.1.gz" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1)
check "manual page renders without warnings" test -z "$warnings"

# The alert rules as Prometheus reads them, and each alert against series.
mkdir -p "$work/alerts"
cp "$root/usr/share/doc/torvenix/examples/torvenix-alerts.yml" "$(dirname "$0")/torvenix-alerts_test.yml" "$work/alerts/"
check "promtool check rules" promtool check rules "$work/alerts/torvenix-alerts.yml"
check "promtool test rules" bash -c 'cd "$1" && promtool test rules torvenix-alerts_test.yml' _ "$work/alerts"

# The Grafana dashboard as the import reads it (its queries are checked
# against a real scrape by the dashboard test of the suite).
check "the Grafana dashboard is JSON with its uid" \
  jq -e '.uid == "torvenix-drives" and (.panels | length) > 0' "$root/usr/share/torvenix/grafana/torvenix-grafana.json"

# Started as the unit starts it, in its state directory, on the example
# configuration (on a free port), and stopped with SIGTERM: an orderly exit,
# and its files in the state directory, not beside the program.
state=$work/state
mkdir -p "$state"
jq '.web.address = "127.0.0.1:0"' "$example" >"$state/config.json"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_start=${exec_start/\/usr\/bin\/torvenix/$root/usr/bin/torvenix}
exec_start=${exec_start/\/var\/lib\/torvenix/$state}
(cd "$state" && exec $exec_start -serialport "$work/no-such-port" >"$work/stdout" 2>&1) &
program_pid=$!
for _ in $(seq 200); do
  grep -q "для завершения работы программы нажмите" "$work/stdout" && break
  sleep 0.1
done
kill -TERM "$program_pid"
wait "$program_pid" && exit_status=0 || exit_status=$?
program_pid=""
check "stops in order on SIGTERM" test "$exit_status" = 0
check "its log is in the state directory" grep -q "выход из приложения" "$state/torvenix.log"
check "its configuration is saved there" grep -q '"address": "127.0.0.1:0"' "$state/config.json"
check "nothing is written beside the program" test ! -e "$root/usr/bin/torvenix.log" -a ! -e "$root/usr/bin/config.json"

[ "$failures" = 0 ]

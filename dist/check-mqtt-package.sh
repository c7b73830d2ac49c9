#!/usr/bin/env bash
# Checks the xap-mqtt package as dist/package-test.sh builds it.
#
#   dist/check-mqtt-package.sh DEB
#
# - metadata: its name, libmosquitto1 and adduser among its dependencies,
#   the example settings a conffile, maintainer scripts that parse;
# - its files, unpacked with dpkg -x;
# - the maintainer scripts' effect: postinst configure, run with stand-ins
#   for getent, adduser, chown, chmod and systemctl that record their
#   arguments (nothing on this machine changes), makes the system user
#   once, hands /etc/xap and the settings to it, and is idempotent;
# - the unit: systemd-analyze verify without a word, a security exposure
#   of 2.0 or below;
# - the unit's ExecStart line starts the installed bridge with the example
#   settings as shipped, in a private network with an eth0 and no broker:
#   it reads them and tries the broker.
set -euo pipefail
deb=$(realpath "${1:?usage: check-mqtt-package.sh DEB}")

fail() { echo "FAIL: $*" >&2; exit 1; }
bash "$(dirname "$0")/../tests/deps.sh" systemd man-db iproute2 util-linux

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

echo "== xap-mqtt: metadata"
[ "$(dpkg-deb -f "$deb" Package)" = xap-mqtt ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ "$depends" == *"libmosquitto1"* ]] || fail "no libmosquitto1 dependency"
[[ "$depends" == *"adduser"* ]] || fail "no adduser dependency"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ] || fail "no long description"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/xap/xap-mqtt.ini "$work/control/conffiles" || fail "the settings are not a conffile"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script does not parse"
done
echo "ok"

echo "== xap-mqtt: files"
dpkg -x "$deb" "$root"
for file in usr/bin/xap-mqtt lib/systemd/system/xap-mqtt.service etc/xap/xap-mqtt.ini \
    usr/share/man/man1/xap-mqtt.1.gz usr/share/doc/xap-mqtt/copyright usr/share/doc/xap-mqtt/changelog.Debian.gz; do
  [ -e "$root/$file" ] || fail "xap-mqtt lacks $file"
done
out=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/xap-mqtt.1.gz" 2>&1 >/dev/null)
[ -z "$out" ] || fail "xap-mqtt.1.gz: $out"
# Whole output to a file first: grep -q in a pipe may close it early.
# In a network of its own, as every program this script runs.
unshare -rn "$root/usr/bin/xap-mqtt" --help >"$root/help" || fail "xap-mqtt --help exit status $?"
grep -q "^Usage: xap-mqtt" "$root/help" || fail "xap-mqtt --help: $(cat "$root/help")"
echo "ok"

echo "== xap-mqtt: maintainer scripts"
mkdir "$work/shim"
for tool in getent adduser chown chmod systemctl deb-systemd-helper deb-systemd-invoke; do
  cat >"$work/shim/$tool" <<SHIM
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
if [ "$tool" = getent ]; then [ -e "$work/user-made" ]; exit \$?; fi
if [ "$tool" = adduser ]; then touch "$work/user-made"; fi
if [ "$tool" = systemctl ]; then exit 1; fi
# A first install: no unit recorded before.
if [ "$tool" = deb-systemd-helper ] && [ "\$1" = debian-installed ]; then exit 1; fi
exit 0
SHIM
  chmod +x "$work/shim/$tool"
done
PATH=$work/shim:$PATH sh "$work/control/postinst" configure >/dev/null
expected="getent passwd xap-mqtt
adduser --system --group --quiet --no-create-home --home /nonexistent xap-mqtt
chown root:xap-mqtt /etc/xap
chmod 0770 /etc/xap
chown xap-mqtt:xap-mqtt /etc/xap/xap-mqtt.ini
chmod 0600 /etc/xap/xap-mqtt.ini"
got=$(grep -v '^systemctl\|^deb-systemd-' "$work/calls")
[ "$got" = "$expected" ] || { echo "$got"; fail "postinst configure did not make the user and hand it the settings"; }
# The unit is recorded, so that a purge finds the links enabling it makes.
grep -qx "deb-systemd-helper update-state xap-mqtt.service" "$work/calls" ||
  fail "postinst does not record the unit with deb-systemd-helper"
: >"$work/calls"
PATH=$work/shim:$PATH sh "$work/control/postinst" configure >/dev/null
grep -q '^adduser' "$work/calls" && fail "postinst makes the user again"
PATH=$work/shim:$PATH sh "$work/control/prerm" remove
PATH=$work/shim:$PATH sh "$work/control/postrm" purge
grep -qx "deb-systemd-helper purge xap-mqtt.service" "$work/calls" ||
  fail "postrm purge does not purge the unit's links"
echo "ok"

echo "== xap-mqtt: unit"
unit=$root/lib/systemd/system/xap-mqtt.service
sed "s|^ExecStart=/usr/bin/xap-mqtt |ExecStart=$root/usr/bin/xap-mqtt |" "$unit" >"$work/xap-mqtt.service"
grep -q "^ExecStart=$root/usr/bin/xap-mqtt -c /etc/xap/xap-mqtt.ini -d 5$" "$work/xap-mqtt.service" ||
  fail "the unit does not start /usr/bin/xap-mqtt -c /etc/xap/xap-mqtt.ini -d 5"
grep -qx "ReadWritePaths=/etc/xap" "$unit" || fail "the unit may write elsewhere than /etc/xap"
out=$(cd "$work" && MANPATH=$root/usr/share/man systemd-analyze verify ./xap-mqtt.service 2>&1) ||
  { echo "$out"; fail "systemd-analyze verify"; }
[ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify has warnings"; }
report=$(cd "$work" && systemd-analyze security --offline=true --no-pager ./xap-mqtt.service 2>&1)
overall=$(sed -n 's/.*Overall exposure level for xap-mqtt.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' <<<"$report")
[ -n "$overall" ] || { echo "$report"; fail "no rating"; }
echo "exposure $overall"
awk -v e="${overall%% *}" 'BEGIN { exit !(e <= 2.0) }' || { echo "$report"; fail "exposure above 2.0"; }

# The example settings as shipped, read by the installed bridge.
cp "$root/etc/xap/xap-mqtt.ini" "$work/xap-mqtt.ini"
exec_line=$(sed -n "s|^ExecStart=||p" "$work/xap-mqtt.service" | sed "s|/etc/xap/|$work/|")
export XAP_PRIVATE_NET="$(cd "$(dirname "$0")/.." && pwd)/tests/private-net.sh" XAP_CHECK_EXEC="$exec_line" XAP_CHECK_LOG="$work/bridge.log"
timeout 60 unshare -rn --fork bash -c '
  set -euo pipefail
  # The units name eth0, their default: here it is the veth end of host A.
  . "$XAP_PRIVATE_NET"
  private_network 60 eth0
  eval "command=($XAP_CHECK_EXEC)"
  "${command[@]}" >"$XAP_CHECK_LOG" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    grep -q "Cannot connect to broker" "$XAP_CHECK_LOG" && break
    sleep 0.1
  done
  kill "$pid"
  wait "$pid" || true
  kill "$remote"
'
grep -q " bridging to localhost:1883 as xap/" "$work/bridge.log" &&
  grep -q "Cannot connect to broker localhost:1883" "$work/bridge.log" || {
  cat "$work/bridge.log"; fail "the bridge did not start from the unit's command line"; }
echo "ok"

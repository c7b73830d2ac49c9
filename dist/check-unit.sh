#!/usr/bin/env bash
# Checks the hub's systemd unit and the device template unit as a package
# installs them.
#
#   dist/check-unit.sh ROOT
#
# ROOT is a tree holding the xap-hub package's files (dpkg -x of it, as
# dist/package-test.sh makes). The checks:
# - systemd-analyze verify passes without a word on both units. verify
#   insists that ExecStart names an existing program and that the page of
#   Documentation= exists, so the copies checked here name the hub in ROOT
#   (and a stand-in program for the template's instance "lamp"), and
#   MANPATH points into ROOT.
# - systemd-analyze security rates the hub's unit; its exposure must stay
#   at 2.0 or below ("OK").
# - The unit's ExecStart line, with the settings of ROOT's
#   /etc/default/xap-hub, starts the hub: it runs in a private network
#   whose veth end is called eth0 (the default interface) and prints its
#   identity. strace shows that it makes sockets of no family but the
#   ones RestrictAddressFamilies= allows.
set -euo pipefail
root=$(cd "${1:?usage: check-unit.sh ROOT}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

needed=(systemd man-db iproute2 util-linux strace)
bash "$here/../tests/deps.sh" "${needed[@]}"

unit=$root/lib/systemd/system/xap-hub.service
template=$root/usr/share/doc/xap-hub/examples/xap-device@.service
defaults=$root/etc/default/xap-hub
for file in "$unit" "$template" "$defaults" "$root/usr/bin/xap-hub"; do
  [ -e "$file" ] || { echo "FAIL: $file is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
sed "s|^ExecStart=/usr/bin/xap-hub |ExecStart=$root/usr/bin/xap-hub |" "$unit" >"$work/xap-hub.service"
sed "s|^ExecStart=/usr/local/bin/%i |ExecStart=$work/bin/%i |" "$template" >"$work/xap-device@.service"
grep -q "^ExecStart=$root/usr/bin/xap-hub " "$work/xap-hub.service" ||
  { echo "FAIL: the unit does not start /usr/bin/xap-hub" >&2; exit 1; }
cp /bin/true "$work/bin/lamp"

echo "== systemd-analyze verify"
out=$(cd "$work" && MANPATH=$root/usr/share/man \
  systemd-analyze verify ./xap-hub.service ./xap-device@lamp.service 2>&1) || {
  echo "$out"; echo "FAIL: systemd-analyze verify" >&2; exit 1; }
[ -z "$out" ] || { echo "$out"; echo "FAIL: systemd-analyze verify has warnings" >&2; exit 1; }
echo "ok"

echo "== systemd-analyze security"
report=$(cd "$work" && systemd-analyze security --offline=true --no-pager ./xap-hub.service 2>&1)
overall=$(sed -n 's/.*Overall exposure level for xap-hub.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' <<<"$report")
[ -n "$overall" ] || { echo "$report"; echo "FAIL: no rating" >&2; exit 1; }
echo "exposure $overall"
awk -v e="${overall%% *}" 'BEGIN { exit !(e <= 2.0) }' ||
  { echo "$report"; echo "FAIL: exposure above 2.0" >&2; exit 1; }

echo "== ExecStart with /etc/default/xap-hub, in a private network"
exec_line=$(sed -n "s|^ExecStart=||p" "$work/xap-hub.service")
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
export XAP_CHECK_EXEC="$exec_line" XAP_CHECK_DEFAULTS="$defaults" XAP_CHECK_LOG="$work/hub.log" \
  XAP_CHECK_TRACE="$work/trace"
timeout 60 unshare -rn --fork bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add eth0 type veth peer name vb
  ip addr add 10.9.0.1/24 dev eth0
  ip link set eth0 up
  ip link set vb up
  set -a; . "$XAP_CHECK_DEFAULTS"; set +a
  eval "command=($XAP_CHECK_EXEC)"
  strace -f -qq -e trace=socket -o "$XAP_CHECK_TRACE" "${command[@]}" >"$XAP_CHECK_LOG" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    grep -q "^Source " "$XAP_CHECK_LOG" && break
    sleep 0.1
  done
  # strace leaves its tracee running when it is stopped: end the hub,
  # its child, by its id, and strace ends with it.
  hub=$(ps -o pid= --ppid "$pid" | tr -d " ")
  [ -n "$hub" ] && kill "$hub"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
'
grep -q "^Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000$" "$work/hub.log" || {
  cat "$work/hub.log"; echo "FAIL: the hub did not start from the unit's command line" >&2; exit 1; }
used=$(grep -o 'socket(AF_[A-Z0-9]*' "$work/trace" | sed 's/socket(//' | sort -u | tr '\n' ' ')
echo "socket families used: $used(allowed: $families)"
for family in $used; do
  [[ " $families " == *" $family "* ]] ||
    { echo "FAIL: $family is used but not allowed" >&2; exit 1; }
done
echo "ok"

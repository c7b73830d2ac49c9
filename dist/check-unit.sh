#!/usr/bin/env bash
# Checks the hub's systemd units and the device template unit as a package
# or an install puts them in place.
#
#   dist/check-unit.sh ROOT
#
# ROOT is a tree holding the xap-hub package's files (dpkg -x of it, as
# dist/package-test.sh makes, or a DESTDIR install): xap-hub.socket and a
# unit of Type=notify with a watchdog. The checks:
# - The units hold those settings, and the device template is ordered
#   after the hub without needing it.
# - systemd-analyze verify passes without a word on every unit. verify
#   insists that ExecStart names an existing program and that the page of
#   Documentation= exists, so the copies checked here name the hub in ROOT
#   (and the example lamp in ROOT for the template's instance
#   "xap-example-lamp", which the template runs from /usr/bin), and
#   MANPATH points into ROOT.
# - systemd-analyze security rates the hub's unit, xap-sensors' and the
#   device template's; the hub's exposure must stay at 2.0 or below
#   ("OK"), xap-sensors' at the hub's or below and at 1.5 or below, a
#   device's at 2.5 or below. The socket unit runs no process of its own
#   (security would rate it as a service without any sandbox): its
#   ListenDatagram= and ReceiveBuffer= are checked instead.
# - The unit's ExecStart line, with the settings of ROOT's
#   /etc/default/xap-hub, starts the hub: it runs in a private network
#   whose veth end is called eth0 (the default interface) and prints its
#   identity; it runs behind systemd-socket-activate on the socket's
#   ListenDatagram= and takes that socket, and it notifies a NOTIFY_SOCKET. strace shows that it makes sockets of no family but
#   the ones RestrictAddressFamilies= allows.
set -euo pipefail
root=$(cd "${1:?usage: check-unit.sh ROOT}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

needed=(systemd man-db iproute2 util-linux strace)
bash "$here/../tests/deps.sh" "${needed[@]}"

unit=$root/lib/systemd/system/xap-hub.service
sensors=$root/lib/systemd/system/xap-sensors.service
socket=$root/lib/systemd/system/xap-hub.socket
template=$root/usr/share/doc/xap-hub/examples/xap-device@.service
defaults=$root/etc/default/xap-hub
for file in "$unit" "$sensors" "$socket" "$template" "$defaults" "$root/usr/bin/xap-hub" \
    "$root/usr/bin/xap-sensors" "$root/etc/xap-sensors.ini" "$root/usr/bin/xap-example-lamp"; do
  [ -e "$file" ] || { echo "FAIL: $file is missing" >&2; exit 1; }
done

echo "== the units' settings"
for line in Type=notify WatchdogSec=30s TimeoutStartSec=infinity \
    Requires=xap-hub.socket After=xap-hub.socket; do
  grep -qx "$line" "$unit" || { echo "FAIL: no $line in the unit" >&2; exit 1; }
done
grep -qx "ListenDatagram=0.0.0.0:3639" "$socket" ||
  { echo "FAIL: the socket unit does not listen on 0.0.0.0:3639" >&2; exit 1; }
grep -q "^ReceiveBuffer=" "$socket" ||
  { echo "FAIL: the socket unit sets no receive buffer" >&2; exit 1; }
# The registry outlives a restart in the runtime directory.
for line in RuntimeDirectory=xap-hub RuntimeDirectoryPreserve=restart; do
  grep -qx "$line" "$unit" || { echo "FAIL: no $line in the unit" >&2; exit 1; }
done
grep -q "^ExecStart=.* --state /run/xap-hub/registry" "$unit" ||
  { echo "FAIL: the unit gives the hub no state file in /run/xap-hub" >&2; exit 1; }
# Devices come up in any order: after the hub, wanting it, never needing it.
for unit_line in "After=.*xap-hub.socket" "After=.*xap-hub.service" \
    "Wants=.*xap-hub.socket" "Wants=.*xap-hub.service" "Restart=on-failure"; do
  grep -q "^$unit_line" "$template" ||
    { echo "FAIL: the device template has no $unit_line" >&2; exit 1; }
done
! grep -Eq "^(Requires|BindsTo|Requisite)=.*xap-hub" "$template" ||
  { echo "FAIL: the device template needs the hub" >&2; exit 1; }
# ... and runs what the package installed: the lamp as xap-example-lamp.
grep -q '^ExecStart=/usr/bin/%i ' "$template" ||
  { echo "FAIL: the device template does not run /usr/bin/%i: $(grep ^ExecStart= "$template")" >&2; exit 1; }
# So does xap-sensors, which reads its settings from the packaged file.
for unit_line in "After=.*xap-hub.socket" "Wants=.*xap-hub.socket" "Restart=on-failure" \
    "ExecStart=/usr/bin/xap-sensors -c /etc/xap-sensors.ini" "ProtectKernelTunables=yes"; do
  grep -q "^$unit_line" "$sensors" ||
    { echo "FAIL: the xap-sensors unit has no $unit_line" >&2; exit 1; }
done
! grep -Eq "^(Requires|BindsTo|Requisite)=.*xap-hub" "$sensors" ||
  { echo "FAIL: the xap-sensors unit needs the hub" >&2; exit 1; }
echo "ok"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
# The state file goes to a directory of this check, not to /run.
sed -e "s|^ExecStart=/usr/bin/xap-hub |ExecStart=$root/usr/bin/xap-hub |" \
  -e "s|/run/xap-hub/registry|$work/run/registry|" "$unit" >"$work/xap-hub.service"
sed "s|^ExecStart=/usr/bin/%i |ExecStart=$root/usr/bin/%i |" "$template" >"$work/xap-device@.service"
sed "s|^ExecStart=/usr/bin/xap-sensors |ExecStart=$root/usr/bin/xap-sensors |" "$sensors" >"$work/xap-sensors.service"
grep -q "^ExecStart=$root/usr/bin/xap-hub " "$work/xap-hub.service" ||
  { echo "FAIL: the unit does not start /usr/bin/xap-hub" >&2; exit 1; }
units=(./xap-hub.service ./xap-sensors.service ./xap-device@xap-example-lamp.service ./xap-hub.socket)
cp "$socket" "$work/xap-hub.socket"

echo "== systemd-analyze verify"
out=$(cd "$work" && MANPATH=$root/usr/share/man \
  systemd-analyze verify "${units[@]}" 2>&1) || {
  echo "$out"; echo "FAIL: systemd-analyze verify" >&2; exit 1; }
[ -z "$out" ] || { echo "$out"; echo "FAIL: systemd-analyze verify has warnings" >&2; exit 1; }
echo "ok: ${units[*]}"

echo "== systemd-analyze security"
# rate UNIT LIMIT: the unit's overall exposure must be at most LIMIT; it
# is left in $exposure.
rate() {
  local report overall
  report=$(cd "$work" && systemd-analyze security --offline=true --no-pager "./$1" 2>&1)
  overall=$(sed -n "s/.*Overall exposure level for $1: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p" <<<"$report")
  [ -n "$overall" ] || { echo "$report"; echo "FAIL: no rating for $1" >&2; exit 1; }
  echo "$1: exposure $overall"
  exposure=${overall%% *}
  awk -v e="${overall%% *}" -v limit="$2" 'BEGIN { exit !(e <= limit) }' ||
    { echo "$report"; echo "FAIL: $1: exposure above $2" >&2; exit 1; }
}
rate xap-hub.service 2.0
rate xap-sensors.service "$(awk -v h="$exposure" 'BEGIN { print (h < 1.5 ? h : 1.5) }')"
rate xap-device@xap-example-lamp.service 2.5

echo "== ExecStart with /etc/default/xap-hub, in a private network"
exec_line=$(sed -n "s|^ExecStart=||p" "$work/xap-hub.service")
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
listen=$(sed -n 's/^ListenDatagram=//p' "$socket")
export XAP_PRIVATE_NET="$here/../tests/private-net.sh" XAP_CHECK_EXEC="$exec_line" XAP_CHECK_DEFAULTS="$defaults" XAP_CHECK_LOG="$work/hub.log" \
  XAP_CHECK_TRACE="$work/trace" XAP_CHECK_LISTEN="$listen" XAP_CHECK_NOTIFY="$work/notify"
timeout 60 unshare -rn --fork bash -c '
  set -euo pipefail
  # The units name eth0, their default: here it is the veth end of host A.
  . "$XAP_PRIVATE_NET"
  private_network 60 eth0
  set -a; . "$XAP_CHECK_DEFAULTS"; set +a
  eval "command=($XAP_CHECK_EXEC)"
  # strace -D stays out of the way: the hub keeps the pid it was started
  # with, which socket activation names in LISTEN_PID.
  traced=(strace -D -f -q -e trace=socket -o "$XAP_CHECK_TRACE" "${command[@]}")
  if [ -n "$XAP_CHECK_LISTEN" ]; then
    # The notification socket need not exist: the hub makes its socket
    # all the same.
    systemd-socket-activate --datagram -E NOTIFY_SOCKET="$XAP_CHECK_NOTIFY" \
      -l "$XAP_CHECK_LISTEN" "${traced[@]}" >"$XAP_CHECK_LOG" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      grep -q "^Listening on " "$XAP_CHECK_LOG" && break
      sleep 0.1
    done
    # Port 3639 is held now: a hub that did not take the socket ends with
    # "Port 3639 not available" and prints no identity.
    echo wake-up >/dev/udp/127.0.0.1/3639
  else
    "${traced[@]}" >"$XAP_CHECK_LOG" 2>&1 &
    pid=$!
  fi
  for _ in $(seq 50); do
    grep -q "^Source " "$XAP_CHECK_LOG" && break
    sleep 0.1
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # The tracer, detached, ends after its tracee.
  for _ in $(seq 50); do
    grep -q "killed by SIGTERM" "$XAP_CHECK_TRACE" && break
    sleep 0.1
  done
  kill "$remote"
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

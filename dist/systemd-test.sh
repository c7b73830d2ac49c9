#!/usr/bin/env bash
# The packages under a real, booted systemd: a Debian bookworm root made
# with mmdebstrap (kept in a cache outside the clone, made again when its
# package list changes), booted with systemd-nspawn in a private network
# of its own; everything happens inside the container (nsenter). Checks
# what a board user meets:
# - xap-hub.socket, enabled as the README says, listens on 0.0.0.0:3639;
#   a device started first is registered by its heartbeat that waited in
#   the socket, and relayed to; the unit's StatusText is the hub's status;
# - readiness and the watchdog (a hub stopped with SIGSTOP is restarted),
#   a restart keeps the registry, a hub warning is in journalctl -p warning;
# - the bridge runs as its system user against the container's mosquitto
#   and logs a broker that went away at its default level;
# - xap-sensors runs under its hardened unit as a dynamic user, reads a
#   tree of sensor files and sends its endpoints' infos, and reads the
#   container's own CPU, load, memory, disk and boot time under the
#   packaged sandbox;
# - remove stops every unit, a reinstall keeps the enablement and an
#   edited conffile, purge leaves no unit, link or file of the packages.
# The container is powered off, and what nspawn leaves behind removed,
# however the test ends.
#
#   dist/systemd-test.sh [BUILD]    (as root; BUILD as for build-packages.sh)
#
# Environment: XAP_SYSTEMD_TEST_CACHE (default /var/cache/xap-systemd-test).
#
# Network: the container has no interface but its loopback until the test
# adds a veth pair in it, one end in a network namespace made in the
# container (a second host); nothing reaches this machine's interfaces.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-$src/build-pkg}")
started=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
  echo "dist/systemd-test.sh boots a container: it needs root" >&2
  [ "${CI:-}" = true ] && exit 1
  echo "skipped"
  exit 0
fi
bash tests/deps.sh systemd-container mmdebstrap iproute2 util-linux

echo "== packages"
mapfile -t debs < <(bash dist/build-packages.sh "$build" | grep -E '/(xap-hub|xap-mqtt)_')
[ ${#debs[@]} -eq 2 ] || { echo "FAIL: packages: ${debs[*]}" >&2; exit 1; }
printf '%s\n' "${debs[@]##*/}"

echo "== the root"
cache=${XAP_SYSTEMD_TEST_CACHE:-/var/cache/xap-systemd-test}
include=systemd,systemd-sysv,dbus,iproute2,mosquitto,mosquitto-clients,libmosquitto1,adduser
tarball=$cache/bookworm-$(printf %s "$include" | md5sum | cut -c1-12).tar
if [ ! -s "$tarball" ]; then
  mkdir -p "$cache"
  # mmdebstrap takes the format from the name's extension.
  timeout 900 mmdebstrap --quiet --variant=apt --include="$include" bookworm "${tarball%.tar}.new.tar"
  mv "${tarball%.tar}.new.tar" "$tarball"
  echo "made $tarball in $(($(date +%s) - started)) s"
else
  echo "cached: $tarball"
fi

work=$(mktemp -d /var/tmp/xap-systemd-test.XXXXXX)
root=$work/root
machine=xap-systemd-test-$$
nspawn=
leader=
# The cgroup nspawn works in (it keeps this process's unit): its payload
# and supervisor groups stay behind, empty, when it ends.
own_cgroup=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
cleanup() {
  set +e
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -n "$leader" ] && timeout 10 nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null
  fi
  [ -n "$nspawn" ] && wait "$nspawn" 2>/dev/null
  for base in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    for group in payload supervisor; do
      dir=$base${own_cgroup%/}/$group
      [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    done
  done
  for dir in /run/systemd/nspawn/*/"$machine"; do [ -e "$dir" ] && rm -rf "$dir"; done
  [ -d /run/systemd/nspawn ] && find /run/systemd/nspawn -depth -type d -empty -delete 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$root"
tar -xf "$tarball" -C "$root"
mkdir "$root/root/test"
cp "${debs[@]}" "$root/root/test/"
echo "127.0.0.1 localhost" >"$root/etc/hosts"

echo "== boot"
systemd-nspawn -q -D "$root" -M "$machine" -b --private-network --register=no --keep-unit \
  >"$work/console" 2>&1 </dev/null &
nspawn=$!
# The container's systemd is the child of nspawn.
for _ in $(seq 100); do
  child=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null || true)
  child=${child%% *}
  if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
    leader=$child
    break
  fi
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console"; echo "FAIL: the container did not boot" >&2; exit 1; }
box() { nsenter -t "$leader" -a "$@"; }
# Until its bus is up, systemctl cannot even ask.
state=
for _ in $(seq 300); do
  state=$(box systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded | maintenance | stopping | offline) break ;; esac
  sleep 0.2
done
echo "system: $state"
[ "$state" = running ] || { box systemctl --failed --no-pager; echo "FAIL: system $state" >&2; exit 1; }

failures=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# wait_until SECONDS CONDITION: true once the shell text CONDITION holds,
# evaluated anew every tenth of a second.
wait_until() {
  for _ in $(seq $(($1 * 10))); do
    eval "$2" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
show() { box systemctl show -p "$2" --value "$1"; }
# journal_has UNIT TEXT [PRIORITY]; the journal is taken whole first: grep
# -q may close a pipe early and fail the writer.
journal_has() {
  local text
  text=$(box journalctl -q -u "$1" ${3:+-p "$3"} -o cat --no-pager)
  grep -qF -- "$2" <<<"$text"
}

echo "== the LAN"
links=$(box ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
[ "$links" = "lo " ] || { echo "FAIL: the container's network holds $links" >&2; exit 1; }
box ip link add eth0 type veth peer name vb
box ip netns add remote
box ip link set vb netns remote
box ip addr add 10.9.0.1/24 brd 10.9.0.255 dev eth0
box ip link set eth0 up
box ip netns exec remote ip addr add 10.9.0.2/24 brd 10.9.0.255 dev vb
box ip netns exec remote ip link set vb up
box ip netns exec remote ip link set lo up
remote_send() {
  box ip netns exec remote xap-send -i vb -s "$1" -c xapbsc.event -b xapbsc.event state=on
}

echo "== install"
box sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /root/test/*.deb' >"$work/dpkg" 2>&1 ||
  { cat "$work/dpkg"; echo "FAIL: dpkg -i" >&2; exit 1; }
[ "$(box systemctl is-enabled xap-hub.socket || true)" = disabled ] && ok "installed, not enabled" ||
  bad "xap-hub.socket enabled by the install"
# What a user edits: the log level (a conffile). A drop-in shortens the
# watchdog and the restart delay for this test.
box sed -i 's/^XAP_HUB_LOGLEVEL=.*/XAP_HUB_LOGLEVEL=6/' /etc/default/xap-hub
box mkdir -p /etc/systemd/system/xap-hub.service.d
box sh -c 'printf "[Service]\nWatchdogSec=4s\nRestartSec=1s\n" >/etc/systemd/system/xap-hub.service.d/test.conf'
box systemctl daemon-reload

echo "== the socket, and a device started first"
box systemctl enable --now xap-hub.socket >/dev/null 2>&1
sockets=$(box ss -Hulnp 'sport = :3639')
grep -q '0\.0\.0\.0:3639 .*"systemd"' <<<"$sockets" && ok "systemd listens on 0.0.0.0:3639" ||
  bad "port 3639: $sockets"
[ "$(show xap-hub.service ActiveState)" = inactive ] || bad "the hub runs before any datagram"
box systemd-run -q --unit=test-device -p StandardOutput=file:/root/test/device.log \
  /usr/bin/xap-listen -i eth0 -d 6 -n
wait_until 10 'journal_has xap-hub.service "Connected port 3640"' && ok "the device's heartbeat started the hub and registered it" ||
  bad "the device is not registered: $(box journalctl -u xap-hub -o cat --no-pager | tail -n 20)"
first=$(box journalctl -q -u xap-hub -o cat --no-pager | grep -m1 "Message from client" || true)
[[ "$first" == *"Message from client 10.9.0.1:"* ]] || bad "the hub's first datagram: $first"
[ "$(show xap-hub.service Type)" = notify ] || bad "not Type=notify"
wait_until 5 'test "$(show xap-hub.service StatusText)" = "Relaying on eth0, address 10.9.0.1, 1 client"' &&
  ok "StatusText: $(show xap-hub.service StatusText)" || bad "StatusText: $(show xap-hub.service StatusText)"
[ "$(show xap-hub.service SubState)" = running ] && ok "ready" || bad "not ready: $(show xap-hub.service SubState)"
remote_send remote.test.first
wait_until 5 'grep -q "source=remote.test.first" "$root/root/test/device.log"' && ok "relayed to the device" ||
  bad "not relayed: $(cat "$root/root/test/device.log")"

echo "== restart and watchdog"
pid=$(show xap-hub.service MainPID)
box systemctl restart xap-hub.service
remote_send remote.test.restart
wait_until 5 'grep -q "source=remote.test.restart" "$root/root/test/device.log"' &&
  ok "a restart keeps the registry" || bad "not relayed after a restart"
pid=$(show xap-hub.service MainPID)
restarts=$(show xap-hub.service NRestarts)
# Three watchdog intervals of pings.
sleep 6
[ "$(show xap-hub.service MainPID)" = "$pid" ] && [ "$(show xap-hub.service NRestarts)" = "$restarts" ] &&
  ok "watchdog pinged (pid $pid)" || bad "the hub was restarted while pinging"
box bash -c "kill -STOP $pid"
wait_until 15 'test "$(show xap-hub.service NRestarts)" -gt "$restarts"' &&
  wait_until 10 'test "$(show xap-hub.service SubState)" = running' &&
  ok "SIGSTOP past WatchdogSec: restarted (pid $(show xap-hub.service MainPID))" ||
  bad "not restarted by the watchdog: $(box systemctl show -p SubState,Result,NRestarts,MainPID xap-hub.service | tr '\n' ' ')
$(box journalctl -u xap-hub -n 8 --no-pager)"
journal_has xap-hub.service "Watchdog timeout" || bad "no watchdog timeout in the journal"

echo "== priorities in the journal"
box sh -c 'echo garbage >/run/xap-hub/registry'
box systemctl restart xap-hub.service
warning="State file /run/xap-hub/registry is malformed, ignored"
wait_until 5 'journal_has xap-hub.service "$warning" warning' && ok "journalctl -p warning: $warning" ||
  bad "no hub warning with -p warning: $(box journalctl -u xap-hub -p warning -o cat --no-pager | tail -n 5)"
! journal_has xap-hub.service "Connected port" warning || bad "inf lines at priority warning"
lines=$(box journalctl -q -u xap-hub -o cat --no-pager)
! grep -q '^<[0-7]>' <<<"$lines" || bad "a priority prefix was kept in the journal"

echo "== the bridge"
wait_until 10 'test "$(show mosquitto.service SubState)" = running' || bad "no mosquitto in the container"
box systemctl enable --now xap-mqtt.service >/dev/null 2>&1
wait_until 10 'test "$(show xap-mqtt.service SubState)" = running' || bad "the bridge does not run"
# The main process is systemd's child until it takes the unit's user.
bridge_uid() { box awk '/^Uid:/ {print $2}' "/proc/$(show xap-mqtt.service MainPID)/status"; }
wait_until 5 'test "$(bridge_uid)" = "$(box id -u xap-mqtt)"' && ok "the bridge runs as xap-mqtt" ||
  bad "the bridge runs as uid $(bridge_uid || true)"
published=$(box timeout 10 mosquitto_sub -h localhost -t 'xap/#' -C 1 -W 8 -v 2>/dev/null || true)
[ -n "$published" ] && ok "the bridge published: $published" || bad "nothing from the bridge on the broker"
box systemctl stop mosquitto.service
wait_until 15 'journal_has xap-mqtt.service "roker" err' && ok "the bridge logs the unreachable broker" ||
  bad "the bridge logs nothing at err about the broker: $(box journalctl -u xap-mqtt -o cat --no-pager | tail -n 5)"

echo "== xap-sensors"
# A tree of sensor files for it to read, and a drop-in that points it
# there, reads every second and logs what it finds.
box mkdir -p /srv/sensors/sys/devices/virtual/thermal/thermal_zone0 /srv/sensors/sys/class/thermal
box sh -c 'echo cpu-thermal >/srv/sensors/sys/devices/virtual/thermal/thermal_zone0/type'
box sh -c 'echo 41500 >/srv/sensors/sys/devices/virtual/thermal/thermal_zone0/temp'
box ln -s ../../devices/virtual/thermal/thermal_zone0 /srv/sensors/sys/class/thermal/thermal_zone0
box mkdir -p /etc/systemd/system/xap-sensors.service.d
box sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/xap-sensors -c /etc/xap-sensors.ini --root /srv/sensors --interval 1 -d 6\n" >/etc/systemd/system/xap-sensors.service.d/test.conf'
box systemctl daemon-reload
box systemctl enable --now xap-sensors.service >/dev/null 2>&1
wait_until 10 'test "$(show xap-sensors.service SubState)" = running' || bad "xap-sensors does not run"
sensors_uid() { box awk '/^Uid:/ {print $2}' "/proc/$(show xap-sensors.service MainPID)/status"; }
wait_until 5 'test "$(sensors_uid)" -ne 0' && ok "xap-sensors runs as uid $(sensors_uid)" ||
  bad "xap-sensors runs as root"
wait_until 10 'journal_has xap-sensors.service "Sensor cpu-thermal (ID "' &&
  ok "xap-sensors found the zone" ||
  bad "xap-sensors found nothing: $(box journalctl -u xap-sensors -o cat --no-pager | tail -n 10)"
# A change in the tree is an event on the LAN, heard on the second host.
box ip netns exec remote sh -c \
  'timeout 20 xap-listen -i vb -n -c xapbsc.event -C 1 -W 15 >/root/test/remote.log 2>/root/test/remote.err &'
wait_until 10 'grep -q "ready on port" "$root/root/test/remote.err"' || bad "no listener on the second host"
box sh -c 'echo 45250 >/srv/sensors/sys/devices/virtual/thermal/thermal_zone0/temp'
wait_until 10 'grep -qi "^text=45.25$" "$root/root/test/remote.log"' && ok "its event reached the LAN" ||
  bad "no event from xap-sensors: $(cat "$root/root/test/remote.log") $(box journalctl -u xap-sensors -o cat --no-pager | tail -n 10)"
# The board itself, below / as the packaged unit reads it: its sandbox
# leaves it the system-wide files of /proc and statvfs of the root.
box sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/xap-sensors -c /etc/xap-sensors.ini --set cpu.interval=1 -d 6\n" >/etc/systemd/system/xap-sensors.service.d/test.conf'
box systemctl daemon-reload
box systemctl restart xap-sensors.service
for found in cpu.use load.1 memory.used boot; do
  wait_until 10 "journal_has xap-sensors.service 'Sensor $found (ID '" &&
    ok "xap-sensors reads $found under its sandbox" ||
    bad "xap-sensors has no $found: $(box journalctl -u xap-sensors -o cat --no-pager | tail -n 10)"
done
sleep 2
! journal_has xap-sensors.service "its value is unknown" &&
  ok "every value it found reads under its sandbox" ||
  bad "a value fails under the sandbox: $(box journalctl -u xap-sensors -o cat --no-pager | grep unknown | head -n 5)"
box rm -r /etc/systemd/system/xap-sensors.service.d /srv/sensors
box systemctl daemon-reload

echo "== the example lamp under the device template"
# As the template's comment says: the packaged template, the lamp's
# interface in its defaults file.
box cp /usr/share/doc/xap-hub/examples/xap-device@.service /etc/systemd/system/
box sh -c 'echo "XAP_DEVICE_ARGS=\"-i eth0\"" >/etc/default/xap-device-xap-example-lamp'
box systemctl daemon-reload
box ip netns exec remote sh -c \
  'timeout 20 xap-listen -i vb -n -c xapbsc.info -s acme.lamp.desk:light -C 1 -W 15 >/root/test/lamp.log 2>/root/test/lamp.err &'
wait_until 10 'grep -q "ready on port" "$root/root/test/lamp.err"' || bad "no listener on the second host"
box systemctl start xap-device@xap-example-lamp.service
wait_until 10 'journal_has xap-device@xap-example-lamp.service "acme.lamp.desk UID FF00A100 ready"' &&
  ok "xap-device@xap-example-lamp runs /usr/bin/xap-example-lamp" ||
  bad "the lamp does not run: $(box systemctl status --no-pager xap-device@xap-example-lamp.service | tail -n 8)"
wait_until 10 'grep -q "^source=acme.lamp.desk:light$" "$root/root/test/lamp.log"' &&
  ok "its light's info reached the LAN" || bad "no info from the lamp: $(cat "$root/root/test/lamp.log")"
box systemctl stop xap-device@xap-example-lamp.service
box rm -r /etc/systemd/system/xap-device@.service /etc/default/xap-device-xap-example-lamp \
  /var/lib/private/xap-device-xap-example-lamp /var/lib/xap-device-xap-example-lamp
box systemctl daemon-reload

echo "== remove, reinstall, purge"
box systemctl stop test-device.service
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq xap-mqtt xap-hub' >"$work/apt" 2>&1 ||
  { cat "$work/apt"; bad "apt-get remove"; }
for unit in xap-hub.socket xap-hub.service xap-mqtt.service xap-sensors.service; do
  [ "$(box systemctl is-active "$unit" || true)" = inactive ] || bad "$unit still runs after remove"
done
box sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /root/test/*.deb' >"$work/dpkg" 2>&1 ||
  { cat "$work/dpkg"; bad "dpkg -i again"; }
[ "$(box systemctl is-enabled xap-hub.socket || true)" = enabled ] &&
  [ "$(box systemctl is-enabled xap-mqtt.service || true)" = enabled ] && ok "reinstall keeps the enablement" ||
  bad "reinstall lost the enablement"
box grep -qx XAP_HUB_LOGLEVEL=6 /etc/default/xap-hub && ok "reinstall keeps the edited conffile" ||
  bad "reinstall lost the edited conffile"
wait_until 5 'test "$(show xap-hub.socket ActiveState)" = active' || bad "the enabled socket is not started again"
box rm -r /etc/systemd/system/xap-hub.service.d
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq xap-mqtt xap-hub' >"$work/apt" 2>&1 ||
  { cat "$work/apt"; bad "apt-get purge"; }
left=$(box find / -xdev \( -path /proc -o -path /sys -o -path /root/test \) -prune -o -name '*xap*' -print)
left+=$(box find /run -name '*xap*' -print)
[ -z "$left" ] && ok "purge leaves nothing behind" ||
  bad "left after purge: $(box ls -ld $left /run/private/* 2>&1)"
dangling=$(box find /etc/systemd -xtype l -print)
[ -z "$dangling" ] || bad "dangling links: $dangling"

echo "== power off"
box systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nspawn" 2>/dev/null && bad "the container did not power off"
echo "systemd test: $failures failures, $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]

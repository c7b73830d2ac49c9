#!/usr/bin/env bash
# The README's "Joining sites" as written, at two sites in a private
# network: Debian's broker configuration, first as installed (the garage's
# bridge is refused, with the line the README names), then with the
# README's listener lines; the README's two bridge command lines; a
# message from the house reaches the garage one hop further; the
# README's mosquitto_sub shows both bridges' counters.
#   readme_sites_test.sh README BINDIR
# Exit status 77 (skipped) where the kernel refuses the namespaces.
set -euo pipefail
. "$(dirname "$0")/../private-net.sh"
in_private_network 90 "$0" "$@"
readme=$(realpath "$1") bin=$(realpath "$2")
scratch xap-sites

# The house: its LAN eth0 (10.1.0.1) and the way to the garage, wan0
# (192.168.50.1). The garage, a namespace of its own: its LAN eth0
# (10.2.0.1, the same last octet) and wan1. Each LAN's far end is up, so
# that broadcasts go out on it and reach nobody.
ip link set lo up
unshare -n sleep 90 &
garage=$!
pids+=("$garage")
own_network "$garage" || fail "the garage has no network of its own"
# Run in the background by their own pids, never through a function, so
# that a kill reaches the program itself.
at_garage=(nsenter -t "$garage" -n)
ip link add wan0 type veth peer name wan1
ip link set wan1 netns "$garage"
ip addr add 192.168.50.1/24 dev wan0
ip link set wan0 up
ip link add eth0 type veth peer name lan
ip addr add 10.1.0.1/24 dev eth0
ip link set eth0 up
ip link set lan up
"${at_garage[@]}" sh -c 'ip link set lo up && ip addr add 192.168.50.2/24 dev wan1 && ip link set wan1 up &&
  ip link add eth0 type veth peer name lan && ip addr add 10.2.0.1/24 dev eth0 &&
  ip link set eth0 up && ip link set lan up'

# What the README says to type, with the built programs and the house's
# address for house.example.
section=$(sed -n '/^## Joining sites/,/^## [^J]/p' "$readme")
listener=$(grep "^printf 'listener" <<<"$section" | sed 's/ *|.*//')
house_bridge=$(grep '^xap-mqtt .*--bridge-id house' <<<"$section")
garage_bridge=$(grep '^xap-mqtt .*--bridge-id garage' <<<"$section")
counters=$(grep "^mosquitto_sub .*xap/+/link" <<<"$section" | sed 's/ *#.*//')
[ -n "$listener" ] && [ -n "$house_bridge" ] && [ -n "$garage_bridge" ] && [ -n "$counters" ] ||
  fail "the README's Joining sites lacks a command this test runs"
# words NAME LINE: the words of LINE as the shell reads them, the
# README's own program names replaced by the built ones and house.example
# by the house's address, into the array NAME.
words() {
  local line=${2//house.example/192.168.50.1}
  eval "$1=($line)"
  eval "[ \"\${$1[0]}\" != xap-mqtt ] || $1[0]=\$bin/xap-mqtt"
}
words house_bridge "$house_bridge"
words garage_bridge "$garage_bridge"
words counters "$counters"

# Debian's configuration, its paths in the scratch folder; as root in a
# user namespace the broker cannot drop to its own user.
mkdir "$work/conf.d"
if [ -f /etc/mosquitto/mosquitto.conf ]; then
  sed -e "s|/run/mosquitto/|$work/|; s|/var/lib/mosquitto/|$work/|" \
    -e "s|/var/log/mosquitto/|$work/|; s|/etc/mosquitto/conf.d|$work/conf.d|" \
    /etc/mosquitto/mosquitto.conf >"$work/mosquitto.conf"
else
  echo "include_dir $work/conf.d" >"$work/mosquitto.conf"
fi
echo "user root" >>"$work/mosquitto.conf"
broker() {
  mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
  broker=$!
  pids+=("$broker")
  for _ in $(seq 50); do
    ss -ltn 2>/dev/null | grep -q ':1883 ' && return 0
    sleep 0.1
  done
  fail "the broker does not listen"
}

"$bin/xap-hub" -i eth0 >"$work/house-hub.log" 2>&1 &
pids+=($!)
"${at_garage[@]}" "$bin/xap-hub" -i eth0 >"$work/garage-hub.log" 2>&1 &
pids+=($!)
wait_for "$work/house-hub.log" "Source " && wait_for "$work/garage-hub.log" "Source " ||
  fail "the hubs do not start"

# As installed, the broker takes clients of its own host alone.
broker
"${at_garage[@]}" "${garage_bridge[@]}" >"$work/refused.log" 2>&1 &
refused=$!
pids+=("$refused")
wait_for "$work/refused.log" "Cannot connect to broker 192.168.50.1:1883 (Connection refused)" ||
  fail "the garage's bridge at a broker as installed"
kill "$refused" "$broker"
wait "$refused" "$broker" 2>/dev/null || true

eval "$listener" >"$work/conf.d/xap.conf"
broker
"${house_bridge[@]}" >"$work/house-bridge.log" 2>&1 &
pids+=($!)
"${at_garage[@]}" "${garage_bridge[@]}" >"$work/garage-bridge.log" 2>&1 &
pids+=($!)
for site in house garage; do
  wait_for "$work/$site-bridge.log" "Linking sites on xap/+/raw, at most 4 hops" &&
    wait_for "$work/$site-bridge.log" "Connected to broker " || fail "the $site's bridge"
done

"${at_garage[@]}" "$bin/xap-listen" -i eth0 -c 'test.*' -C 1 -W 30 >"$work/garage-listen.log" 2>&1 &
listen=$!
pids+=("$listen")
wait_for "$work/garage-listen.log" "ready on port" || fail "xap-listen at the garage"
# Sent again until it arrives: the bridges' subscriptions may still be on
# their way.
for _ in $(seq 20); do
  "$bin/xap-send" -i eth0 -c test.sites -b hello from=house >/dev/null 2>&1
  grep -q 'from=house' "$work/garage-listen.log" && break
  sleep 0.5
done
wait_for "$work/garage-listen.log" "from=house" || fail "the house's message at the garage"
grep -qx 'hop=2' "$work/garage-listen.log" || fail "the house's message is not one hop further"

"${at_garage[@]}" timeout 10 "${counters[@]}" -C 2 -W 8 >"$work/counters.log" 2>&1 || true
grep -q '^xap/house/link {"published":' "$work/counters.log" &&
  grep -q '^xap/garage/link {"published":' "$work/counters.log" || fail "the link counters"
echo "ok: the README's Joining sites works as written"

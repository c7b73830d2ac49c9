# Sourced by bench/mqtt/run.sh inside its private network: two sites
# joined by linked bridges over the one broker, against the same path
# within one site.
#
# Site 1 is run.sh's network: host A (hub, the broker, linked bridge s1)
# and its remote host as the device host that sends. Site 2 is two
# namespaces of its own: a hub host (hub, linked bridge s2) on a WAN link to
# host A, and a device host on its LAN that receives. Within one site, a
# client of host A's hub receives the same stream.
#
# sites_network makes site 2 (before the broker starts, which listens on
# the WAN end too); sites_bench measures and prints:
# - the loss-free rate, bisected as run.sh does, from site 1's device host
#   to site 2's device host, and from site 1's device host to the client of
#   its own hub;
# - p50 and p99 latency, send to receive, at 100/s and 1,000/s, both paths
#   from one stream, and the CPU time of each linked bridge over that
#   stream per datagram.
# Environment: SITES_OPTIONS, more options for both linked bridges (for
# instance --mqtt311).

sites_network() {
  unshare -n sleep 3600 & site2=$!; pids+=($site2)
  unshare -n sleep 3600 & dev2=$!; pids+=($dev2)
  sleep 0.2
  ip link add wan type veth peer name wan0 netns "$site2"
  ip addr add 10.20.0.1/24 dev wan
  ip link set wan up
  nsenter -t "$site2" -n sh -c "ip link set lo up && ip addr add 10.20.0.2/24 dev wan0 &&
    ip link set wan0 up && ip link add lan type veth peer name dlan netns $dev2 &&
    ip addr add 10.40.0.1/24 broadcast 10.40.0.255 dev lan && ip link set lan up"
  nsenter -t "$dev2" -n sh -c "ip link set lo up &&
    ip addr add 10.40.0.2/24 broadcast 10.40.0.255 dev dlan && ip link set dlan up"
}

# receive_both COUNT SECONDS FAR NEAR: the receivers, ready when it returns.
receive_both() {
  local i
  nsenter -t "$dev2" -n python3 "$latency" receive 3639 "$1" "$2" >"$work/far" & far=$!
  python3 "$latency" receive 4100 "$1" "$2" 10.9.0.255 >"$work/near" & near=$!
  for i in $(seq 50); do
    grep -q ready "$work/far" 2>/dev/null && grep -q ready "$work/near" 2>/dev/null && break
    sleep 0.1
  done
}

# stream RATE COUNT: sends and waits for both receivers.
stream() {
  local seconds
  seconds=$(echo "$2 / $1 + 5" | bc)
  receive_both "$2" "$seconds"
  nsenter -t "$remote" -n python3 "$latency" send 10.9.0.255 "$2" "$1"
  wait "$far" "$near" || true
}

received() { sed -n 's/^received \([0-9]*\).*/\1/p' "$work/$1"; }
field() { awk -v n="$2" '/^received/ {printf "%s", $n}' "$work/$1"; }

# bisect PATH HIGH: the loss-free rate of PATH (far or near).
bisect() {
  local low=0 high=$2 rate step verdict
  for step in $(seq "$ROUNDS"); do
    rate=$(echo "($low + $high) / 2" | bc -l)
    stream "$rate" "$COUNT"
    if [ "$(received "$1")" = "$COUNT" ]; then low=$rate; verdict=ok; else high=$rate; verdict=loss; fi
    printf "  %s %8.0f/s: %s (%s of %d)\n" "$1" "$rate" "$verdict" "$(received "$1")" "$COUNT" >&2
    sleep 1
  done
  echo "$low"
}

# cpu_ns PID: the time the process has run on a CPU, in nanoseconds.
cpu_ns() { cut -d" " -f1 "/proc/$1/schedstat"; }

sites_bench() {
  latency="$XAP_SOURCE_DIR/bench/mqtt/latency.py"
  kill "$bridge" 2>/dev/null || true
  "$XAP_BIN/xap-mqtt" -i va -n s1 --link --no-discovery $SITES_OPTIONS -d 5 >"$work/s1.log" &
  s1=$!; pids+=($s1)
  nsenter -t "$site2" -n "$XAP_BIN/xap-hub" -i lan >/dev/null & pids+=($!)
  sleep 0.5
  nsenter -t "$site2" -n "$XAP_BIN/xap-mqtt" -i lan -n s2 --link --no-discovery \
    -b 10.20.0.1 $SITES_OPTIONS -d 5 >"$work/s2.log" & s2=$!; pids+=($s2)
  local i
  for i in $(seq 50); do
    grep -q "Connected to broker" "$work/s1.log" && grep -q "Connected to broker" "$work/s2.log" && break
    sleep 0.1
  done
  sleep 1.5  # both bridges registered with their hubs

  local rates=() far_rate near_rate cpu1 cpu2
  for rate in 100 1000; do
    cpu1=$(cpu_ns "$s1") cpu2=$(cpu_ns "$s2")
    stream "$rate" $((rate * 3))
    cpu1=$(( $(cpu_ns "$s1") - cpu1 )) cpu2=$(( $(cpu_ns "$s2") - cpu2 ))
    rates+=("$(printf "%5d/s: site to site %s of %d, p50 %s ms, p99 %s ms; within one site %s of %d, p50 %s ms, p99 %s ms" \
      "$rate" "$(received far)" $((rate * 3)) "$(field far 4)" "$(field far 6)" \
      "$(received near)" $((rate * 3)) "$(field near 4)" "$(field near 6)")")
    rates+=("$(printf "       CPU per datagram: bridge s1 %.1f us, bridge s2 %.1f us" \
      "$(echo "$cpu1 / 1000 / ($rate * 3)" | bc -l)" "$(echo "$cpu2 / 1000 / ($rate * 3)" | bc -l)")")
  done
  far_rate=$(bisect far "$(echo "$low * 2" | bc -l)")
  near_rate=$(bisect near "$(echo "$low * 4" | bc -l)")

  printf "site to site, loss-free:      %.0f messages/s (ratio %.2f to the bridge's xAP-to-MQTT)\n" \
    "$far_rate" "$(echo "$far_rate / $low" | bc -l)"
  printf "within one site, loss-free:   %.0f messages/s\n" "$near_rate"
  printf "%s\n" "${rates[@]}"
  mosquitto_sub -t 'xap/+/link' -v -C 2 -W 3 || true
}

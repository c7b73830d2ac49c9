#!/usr/bin/env bash
# The xAP-to-MQTT path of the bridge against the broker's own client as the
# reference, in one private two-host network (nothing leaves it):
#   bench/mqtt/run.sh [COUNT] [SIZE]      (default 10000 messages of 250 bytes)
# - reference: mosquitto_pub -l publishes the JSON that the bridge makes of
#   the same messages to the same broker, as fast as it can; the rate is
#   COUNT over the time until mosquitto_sub has every one;
# - bridge: the remote host sends COUNT xAP messages at a paced rate, the
#   hub relays them to the bridge, mosquitto_sub counts what arrives; the
#   loss-free rate is bisected (every message must arrive);
# - RSS: the bridge's resident size after 10,000 distinct sources, each
#   with a heartbeat and an xAPBSC.info (so a discovery config each), at
#   2,000 datagrams per second;
# - sites (bench/mqtt/sites.sh): two sites joined by linked bridges over
#   the same broker, against the same path within one site.
# Environment: MQTT_BENCH_ROUNDS (bisection steps, default 7),
# MQTT_BENCH_BUILD_DIR (default build-bench), MQTT_BENCH_JOBS (build jobs,
# default all cores), MQTT_BENCH_NODELAY=1 (the broker's set_tcp_nodelay),
# MQTT_BENCH_BROKER (more lines for the broker's configuration, each
# ending in \n, for instance 'max_inflight_messages 100\n'),
# MQTT_BENCH_SITES_OPTIONS (more options for the linked bridges, for
# instance --mqtt311).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/mqtt/build.sh
export COUNT=${1:-10000} SIZE=${2:-250} ROUNDS=${MQTT_BENCH_ROUNDS:-7}
export NODELAY=${MQTT_BENCH_NODELAY:-0} SITES_OPTIONS=${MQTT_BENCH_SITES_OPTIONS:-}
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 3600
  work=$(mktemp -d)
  pids=()
  trap "kill \${pids[*]} $remote 2>/dev/null || true; rm -rf $work" EXIT
  send="$XAP_SOURCE_DIR/bench/mqtt/send.py"
  . "$XAP_SOURCE_DIR/bench/mqtt/sites.sh"
  sites_network
  nodelay=""
  [ "$NODELAY" = 1 ] && nodelay="set_tcp_nodelay true\n"
  printf "listener 1883 127.0.0.1\nlistener 1883 10.20.0.1\nallow_anonymous true\npersistence false\nuser root\nmax_queued_messages 0\n${nodelay}${MQTT_BENCH_BROKER:-}" >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 & pids+=($!)
  "$XAP_BIN/xap-hub" -i va >/dev/null & pids+=($!)
  sleep 0.5
  "$XAP_BIN/xap-mqtt" -i va -n bench -d 5 >"$work/bridge.log" & bridge=$!; pids+=($bridge)
  for _ in $(seq 50); do grep -q "Connected to broker" "$work/bridge.log" && break; sleep 0.1; done
  sleep 1

  now() { date +%s.%N; }
  python3 "$send" payloads "$COUNT" "$SIZE" >"$work/payloads"
  bytes=$(head -1 "$work/payloads" | wc -c)

  # Reference: the broker client publishing the same payloads.
  best_ref=0
  for trial in 1 2 3; do
    mosquitto_sub -t ref -C "$COUNT" -W 60 >/dev/null & sub=$!
    sleep 0.3
    start=$(now)
    mosquitto_pub -t ref -l <"$work/payloads"
    if wait $sub; then
      rate=$(echo "$COUNT / ($(now) - $start)" | bc -l)
      best_ref=$(echo "if ($rate > $best_ref) $rate else $best_ref" | bc -l)
    fi
  done

  # The bridge: bisection of the loss-free rate between 0 and twice the
  # reference.
  topic=xap/bench/src/acme.bench.remote
  low=0 high=$(echo "$best_ref * 2" | bc -l)
  for step in $(seq "$ROUNDS"); do
    rate=$(echo "($low + $high) / 2" | bc -l)
    mosquitto_sub -t "$topic" -C "$COUNT" -W 30 >"$work/got" & sub=$!
    sleep 0.3
    nsenter -t "$remote" -n python3 "$send" messages "$COUNT" "$rate" "$SIZE" >/dev/null
    if wait $sub; then low=$rate; verdict=ok; else high=$rate; verdict=loss; fi
    printf "  %8.0f/s: %s (%d of %d)\n" "$rate" "$verdict" "$(wc -l <"$work/got")" "$COUNT" >&2
    sleep 1
  done

  # Memory after 10,000 distinct sources.
  rss_before=$(sed -n "s/^VmRSS:\s*//p" /proc/$bridge/status)
  nsenter -t "$remote" -n python3 "$send" sources 10000 2000 >/dev/null
  sleep 3
  rss_after=$(sed -n "s/^VmRSS:\s*//p" /proc/$bridge/status)
  hwm=$(sed -n "s/^VmHWM:\s*//p" /proc/$bridge/status)

  printf "payload %d bytes, %d messages\n" "$bytes" "$COUNT"
  printf "reference (mosquitto_pub -l): %.0f messages/s\n" "$best_ref"
  printf "bridge, loss-free:            %.0f messages/s (ratio %.2f)\n" "$low" "$(echo "$low / $best_ref" | bc -l)"
  printf "bridge RSS: %s at start of the sources run, %s after 10,000 sources (peak %s)\n" \
    "$rss_before" "$rss_after" "$hwm"

  sites_bench
'

#!/usr/bin/env bash
# The bridge's memory and accounting when the broker hangs, and what forged
# sources can make the broker keep, in one private two-host network (nothing
# leaves it):
#   bench/mqtt/stall.sh [RATE] [SECONDS] [SOURCES]
#                         (default 2000 messages/s, a 20 s hang, 30000 sources)
# - hang: the remote host streams RATE messages a second of 250 bytes for
#   SECONDS + 6 s; after 2 s the broker is stopped with SIGSTOP for SECONDS
#   and then resumed. The bridge runs with its defaults (--queue 1000,
#   keep-alive 30 s). Its VmRSS is sampled every second; a subscriber counts
#   what arrives, and the bridge's retained dropped count is read after.
# - forged: the remote host sends SOURCES distinct sources (an alive
#   heartbeat and an xAPBSC.info each) at 2,000 datagrams a second; then the
#   retained topics are counted and the bridge's and the broker's VmRSS read.
# Environment: MQTT_BENCH_BUILD_DIR (default build-bench), MQTT_BENCH_JOBS
# (build jobs, default the number of processors).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/mqtt/build.sh
export RATE=${1:-2000} HANG=${2:-20} SOURCES=${3:-30000}
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 3600
  work=$(mktemp -d)
  pids=()
  trap "kill -CONT \${pids[0]:-} 2>/dev/null || true; kill \${pids[*]} $remote 2>/dev/null || true; rm -rf $work" EXIT
  send="$XAP_SOURCE_DIR/bench/mqtt/send.py"
  rss() { sed -n "s/^VmRSS:\s*\([0-9]*\).*/\1/p" /proc/$1/status; }
  retained() { mosquitto_sub -t "$1" -v --retained-only -W 2 2>/dev/null | wc -l || true; }
  printf "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\nmax_queued_messages 0\n" >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 & broker=$!; pids+=($broker)
  "$XAP_BIN/xap-hub" -i va >/dev/null & pids+=($!)
  sleep 0.5
  "$XAP_BIN/xap-mqtt" -i va -n bench -d 5 >"$work/bridge.log" & bridge=$!; pids+=($bridge)
  for _ in $(seq 50); do grep -q "Connected to broker" "$work/bridge.log" && break; sleep 0.1; done
  sleep 1

  # The hang.
  count=$(( RATE * (HANG + 6) ))
  topic=xap/bench/src/acme.bench.remote
  mosquitto_sub -t "$topic" -W $(( HANG + 60 )) >"$work/got" 2>/dev/null & sub=$!
  sleep 0.3
  rss_start=$(rss $bridge)
  nsenter -t "$remote" -n python3 "$send" messages "$count" "$RATE" 250 >/dev/null & streamer=$!
  sleep 2
  kill -STOP $broker
  peak=$rss_start
  for _ in $(seq "$HANG"); do
    sleep 1
    now=$(rss $bridge); [ "$now" -gt "$peak" ] && peak=$now
  done
  kill -CONT $broker
  wait $streamer
  # Delivered once the subscriber has had nothing new for 3 s (at most 60 s).
  last=-1
  for _ in $(seq 20); do
    n=$(wc -l <"$work/got"); [ "$n" -eq "$last" ] && break; last=$n; sleep 3
  done
  kill $sub 2>/dev/null || true
  delivered=$(wc -l <"$work/got")
  dropped=$(mosquitto_sub -t xap/bench/dropped -C 1 -W 5 2>/dev/null || echo 0)
  rss_end=$(rss $bridge)
  lost_conn=$(grep -c "Broker connection lost" "$work/bridge.log" || true)

  # The forged sources.
  broker_before=$(rss $broker)
  bridge_before=$(rss $bridge)
  nsenter -t "$remote" -n python3 "$send" sources "$SOURCES" 2000 >/dev/null
  sleep 3
  status=$(retained "xap/bench/src/+/status")
  states=$(retained "xap/bench/src/+/bsc")
  configs=$(retained "homeassistant/+/bench/+/config")

  printf "hang: %d messages/s of 250 bytes, the broker stopped for %d s\n" "$RATE" "$HANG"
  printf "  sent %d, delivered %d, counted dropped %s, delivered + dropped %d\n" \
    "$count" "$delivered" "$dropped" $(( delivered + dropped ))
  printf "  bridge RSS: %s kB before, %s kB peak during the hang, %s kB after\n" \
    "$rss_start" "$peak" "$rss_end"
  printf "  connection lost during the hang: %s times\n" "$lost_conn"
  printf "forged: %d sources, each with a heartbeat and an xAPBSC.info\n" "$SOURCES"
  printf "  retained: %s availability topics, %s states, %s discovery configs\n" \
    "$status" "$states" "$configs"
  printf "  bridge RSS: %s kB before, %s kB after; broker RSS: %s kB before, %s kB after\n" \
    "$bridge_before" "$(rss $bridge)" "$broker_before" "$(rss $broker)"
  grep -m1 "Not tracked beyond the bounds" "$work/bridge.log" || true
'

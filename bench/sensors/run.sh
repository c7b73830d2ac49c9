#!/usr/bin/env bash
# xap-sensors against a board monitor written the way the popular ones are
# (bench/sensors/reference.py: Python, psutil and paho-mqtt from Debian),
# both reading the board every INTERVAL seconds and publishing to the same
# broker, in one run in a private network (nothing leaves it):
#   bench/sensors/run.sh [INTERVAL] [SAMPLES]     (default 1 s, 120 samples)
# xap-sensors reads every group at INTERVAL and reaches the broker through
# the hub and the bridge, twice over: with every threshold 0 (an event at
# each change) and with the default thresholds; the reference publishes
# every value of each sample. After a
# warm-up of 5 samples, for SAMPLES samples: the CPU time of each process
# (all its threads, from /proc/PID/task/*/schedstat, in ns), per sample,
# its resident memory (VmRSS) at the end, and the messages each side put
# on the broker. The bridge serves every device of a site, usually from
# one host, so its cost is printed apart from the board's.
# Environment: MQTT_BENCH_BUILD_DIR (default build-bench), MQTT_BENCH_JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/mqtt/build.sh
bash tests/deps.sh python3-psutil python3-paho-mqtt
cmake --build "$build" -j"${MQTT_BENCH_JOBS:-$(nproc)}" --target xap-sensors >/dev/null
export INTERVAL=${1:-1} SAMPLES=${2:-120}
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 3600
  work=$(mktemp -d)
  pids=()
  trap "kill \${pids[*]} $remote 2>/dev/null || true; rm -rf $work" EXIT
  printf "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n" >"$work/broker.conf"
  mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 & pids+=($!)
  "$XAP_BIN/xap-hub" -i va >/dev/null & pids+=($!)
  sleep 0.5
  "$XAP_BIN/xap-mqtt" -i va -n bench -d 5 >"$work/bridge.log" & bridge=$!; pids+=($bridge)
  for _ in $(seq 50); do grep -q "Connected to broker" "$work/bridge.log" && break; sleep 0.1; done

  # Two runs of xap-sensors beside the one reference: every change sent
  # (every threshold 0), then the default thresholds, both reading every
  # group at INTERVAL, each alone on the LAN (a device receives what the
  # hub relays, the events of its neighbours among them).
  every=(--interval "$INTERVAL" --threshold 0)
  defaults=(--interval "$INTERVAL")
  for group in cpu load clock memory disk network wifi uptime fan power environment; do
    every+=(--set "$group.interval=$INTERVAL" --set "$group.threshold=0")
    defaults+=(--set "$group.interval=$INTERVAL")
  done
  /usr/bin/python3 "$XAP_SOURCE_DIR/bench/sensors/reference.py" --interval "$INTERVAL" \
    >"$work/reference.log" 2>&1 & reference=$!; pids+=($reference)

  # CPU time of every thread of a process, in ns.
  cpu_ns() {
    local total=0 run
    for task in /proc/$1/task/*/schedstat; do
      read -r run _ <"$task" || continue
      total=$((total + run))
    done
    echo "$total"
  }
  rss_kb() { awk "/^VmRSS:/ {print \$2}" "/proc/$1/status"; }
  per_sample() { echo "scale=1; ($2 - $1) / $SAMPLES / 1000" | bc -l; }
  window=$(echo "$SAMPLES * $INTERVAL" | bc -l)
  warmup=$(echo "5 * $INTERVAL" | bc -l)
  rows=()
  for run in every defaults; do
    declare -n options=$run
    "$XAP_BIN/xap-sensors" -i va -u FF4A0100 -d 3 "${options[@]}" >"$work/$run.log" 2>&1 &
    sensors=$!; pids+=($sensors)
    sleep "$warmup"
    timeout $(( ${window%.*} + 10 )) mosquitto_sub -h 127.0.0.1 -t "xap/#" -t "sysmon/#" -v \
      -W $(( ${window%.*} + 1 )) >"$work/published" 2>/dev/null & sub=$!
    before_s=$(cpu_ns $sensors) before_r=$(cpu_ns $reference) before_b=$(cpu_ns $bridge)
    sleep "$window"
    after_s=$(cpu_ns $sensors) after_r=$(cpu_ns $reference) after_b=$(cpu_ns $bridge)
    wait $sub 2>/dev/null || true
    for pid in $sensors $reference; do
      kill -0 "$pid" 2>/dev/null || { echo "a monitor ended early:"; cat "$work"/*.log; exit 1; }
    done
    label="xap-sensors, every change"
    [ $run = defaults ] && label="xap-sensors, thresholds"
    entities=$(mosquitto_sub -h 127.0.0.1 -t "homeassistant/#" -v --retained-only -W 1 2>/dev/null |
      grep -c "\"name\":\"xap.sensors.[^\"]*\"" || true)
    rows+=("$(printf "%-28s %10s %20s %10s %9s" "$label" "$(rss_kb $sensors)" \
      "$(per_sample $before_s $after_s)" "$(grep -c "^xap/" "$work/published" || true)" "$entities")")
    rows+=("$(printf "%-28s %10s %20s %10s" "  reference (psutil, paho)" "$(rss_kb $reference)" \
      "$(per_sample $before_r $after_r)" "$(grep -c "^sysmon/" "$work/published" || true)")")
    rows+=("$(printf "%-28s %10s %20s" "  xap-mqtt (per site)" "$(rss_kb $bridge)" \
      "$(per_sample $before_b $after_b)")")
    kill $sensors; wait $sensors 2>/dev/null || true
  done
  echo "interval ${INTERVAL} s, ${SAMPLES} samples in each run"
  printf "%-28s %10s %20s %10s %9s\n" "" "RSS (KiB)" "CPU per sample (us)" "messages" "entities"
  printf "%s\n" "${rows[@]}"
'

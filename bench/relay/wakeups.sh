#!/usr/bin/env bash
# Where a relay's CPU goes at many clients: the relay benchmark's CPU
# trials alone (RELAY_CPU_RATE), with perf watching the four relays from
# outside the private network: wake-ups each relay caused
# (sched:sched_waking, sched:sched_wakeup) and its CPU time, and, with
# RECORD=1, a kernel and user profile (cpu-clock, call graphs).
#   bench/relay/wakeups.sh [CLIENTS] [RATE] [SIZE]   (default 100 1000 250)
# Needs perf and permission to trace the kernel (root, or a low
# perf_event_paranoid). Output in build-bench/wakeups/.
set -euo pipefail
cd "$(dirname "$0")/../.."
clients=${1:-100}
rate=${2:-1000}
size=${3:-250}
out=$PWD/build-bench/wakeups
mkdir -p "$out"
rm -f "$out/stat.txt" "$out/perf.data"
cmake -S . -B build-bench -DXAP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target xap-hub relay_bench >/dev/null
bin=$PWD/build-bench/bin
export XAP_SOURCE_DIR=$PWD RELAY_CPU_RATE=$rate RELAY_SIZES=$size RELAY_DRAIN=1
unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 900
  trap "kill $remote 2>/dev/null || true" EXIT
  sleep 0.5
  "$0/relay_bench" "$0/xap-hub" "$remote" "$1"
' "$bin" "$clients" >"$out/bench.txt" 2>&1 &
job=$!
# unshare, then its bash, then relay_bench, whose four children are the
# relays (bounded wait: 60 s).
bench= relays=
for _ in $(seq 600); do
  shell=$(pgrep -P "$job" | head -1 || true)
  [ -n "$shell" ] && bench=$(pgrep -P "$shell" -x relay_bench | head -1 || true)
  if [ -n "$bench" ] && [ "$(pgrep -P "$bench" | wc -l)" -ge 4 ]; then
    relays=$(pgrep -P "$bench" | paste -sd,)
    break
  fi
  sleep 0.1
done
if [ -z "$relays" ]; then
  echo "relays not found" >&2
  kill "$job" 2>/dev/null || true
  exit 1
fi
for pid in ${relays//,/ }; do echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline")"; done >"$out/pids.txt"
if [ "${RECORD:-0}" = 1 ]; then
  perf record -e cpu-clock -g -p "$relays" -o "$out/perf.data" >"$out/perf.log" 2>&1 &
else
  perf stat --per-thread -e sched:sched_waking,sched:sched_wakeup,task-clock \
    -p "$relays" -o "$out/stat.txt" >"$out/perf.log" 2>&1 &
fi
perf=$!
wait "$job" || true
kill -INT "$perf" 2>/dev/null || true
wait "$perf" || true
cat "$out/bench.txt" "$out/pids.txt"
[ -f "$out/stat.txt" ] && grep -E 'sched|task-clock' "$out/stat.txt"
[ "${RECORD:-0}" = 1 ] && echo "profile: perf report -i $out/perf.data --no-children --sort pid,sym"
exit 0

#!/usr/bin/env bash
# The relay benchmark in one command: builds, makes a private two-host
# network (nothing leaves it) and runs relay_bench there.
#   bench/relay/run.sh [COUNTS...]     (default 1 10 100)
# Environment: RELAY_ROUNDS (trials per point, default 3), RELAY_SIZES
# (one datagram size instead of 250 and 1400), RELAY_VERBOSE=1 (every
# trial on stderr), RELAY_DRAIN=1 (adds the "drain" loop: recvmmsg of
# every pending datagram, sendmmsg of all of them, the batched
# reference), RELAY_CPU_RATE (only the CPU trials, at this rate),
# RELAY_BUILD_DIR (build directory, default build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${RELAY_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DXAP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target xap-hub relay_bench >/dev/null
bin=$PWD/$build/bin
export XAP_SOURCE_DIR=$PWD
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 7200
  trap "kill $remote 2>/dev/null || true" EXIT
  sleep 0.5
  "$0/relay_bench" "$0/xap-hub" "$remote" "$@"
' "$bin" "$@"

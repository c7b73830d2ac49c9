#!/usr/bin/env bash
# The soak in one command: builds, makes a private two-host network
# (nothing leaves it) and runs the soak there.
#   bench/soak/run.sh [DATAGRAMS] [RATE]     (default 1000000 2500)
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-soak -DXAP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build build-soak -j"$(nproc)" --target xap-hub soak >/dev/null
bin=$PWD/build-soak/bin
exec unshare -rn --fork bash -c '
  set -euo pipefail
  ip link set lo up
  unshare -n sleep 7200 &
  remote=$!
  trap "kill $remote 2>/dev/null || true" EXIT
  sleep 0.2
  ip link add va type veth peer name vb
  ip link set vb netns "$remote"
  ip addr add 10.9.0.1/24 broadcast 10.9.0.255 dev va
  ip link set va up
  nsenter -t "$remote" -n ip link set lo up
  nsenter -t "$remote" -n ip addr add 10.9.0.2/24 broadcast 10.9.0.255 dev vb
  nsenter -t "$remote" -n ip link set vb up
  sleep 0.5
  "$0/soak" "$0/xap-hub" "$remote" "$@"
' "$bin" "$@"

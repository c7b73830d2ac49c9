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
export XAP_SOURCE_DIR=$PWD
exec unshare -rn --fork bash -c '
  set -euo pipefail
  . "$XAP_SOURCE_DIR/tests/private-net.sh"
  private_network 7200
  trap "kill $remote 2>/dev/null || true" EXIT
  sleep 0.5
  "$0/soak" "$0/xap-hub" "$remote" "$@"
' "$bin" "$@"

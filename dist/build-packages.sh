#!/usr/bin/env bash
# Builds the Debian packages for this machine in BUILD (default build-pkg/):
# xap-hub, libxap-dev and xap-mqtt, configured as packages are (prefix
# /usr, no tests). Prints the packages' paths, one a line.
#
#   dist/build-packages.sh [BUILD]
#
# BUILD may be a tree built already with these settings but the prefix
# (tests/run.sh's build/, which .ci/run gives): configured again for /usr,
# it rebuilds nothing, and keeps its tests, which install nothing.
#
# Environment: XAP_JOBS (build jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-$PWD/build-pkg}
bash tests/deps.sh cmake g++ make pkg-config dpkg-dev nlohmann-json3-dev libmosquitto-dev >&2
rm -f "$build"/*.deb
tests=(-DXAP_BUILD_TESTS=OFF)
[ -f "$build/CMakeCache.txt" ] && tests=()
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr "${tests[@]}" \
  -DXAP_WERROR=ON -DXAP_MQTT=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${XAP_JOBS:-$(nproc)}" >/dev/null
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null 2>&1) || { echo "cpack failed" >&2; exit 1; }
ls "$build"/*.deb

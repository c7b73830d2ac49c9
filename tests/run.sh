#!/usr/bin/env bash
# Builds the project and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tests/deps.sh
jobs=$(nproc)
# With the MQTT bridge required, so that its tests never skip.
cmake -S . -B build -DXAP_WERROR=ON -DXAP_MQTT=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
# A short run of every fuzz target (about 30 seconds in all).
bash fuzz/run.sh 6

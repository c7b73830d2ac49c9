# Sourced by the MQTT benchmarks from the top of the tree: installs what
# they need, builds the hub and the bridge for speed in
# MQTT_BENCH_BUILD_DIR (default build-bench) with MQTT_BENCH_JOBS jobs
# (default all cores), and exports XAP_SOURCE_DIR and XAP_BIN for the
# private network's scripts.
bash tests/deps.sh mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev python3 bc
build=${MQTT_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DXAP_BUILD_TESTS=OFF -DXAP_MQTT=ON >/dev/null
cmake --build "$build" -j"${MQTT_BENCH_JOBS:-$(nproc)}" --target xap-hub xap-mqtt >/dev/null
export XAP_SOURCE_DIR=$PWD XAP_BIN=$PWD/$build/bin

#!/usr/bin/env bash
# Builds the project and runs every test, beside a short run of every fuzz
# target. One line per stage; a stage that fails prints its whole log and
# ends the script with its status. VERBOSE=1 prints every log as it runs,
# one stage after another.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
. tests/stage.sh

stage "packages (tests/deps.sh)" bash tests/deps.sh
# With the MQTT bridge required, so that its tests never skip.
stage "configure (build/)" cmake -S . -B build -DXAP_WERROR=ON -DXAP_MQTT=ON
stage "build" cmake --build build -j"$jobs"
# The tests spend their time waiting on timers and peers, not on a
# processor: they run many at a time ($tests_jobs), and the fuzz targets,
# built apart with clang and the sanitizers and run for 6 s each, take
# the processors meanwhile, at a lower priority so that no test waits for
# them. ctest prints the output of every test that fails.
begin "fuzz (fuzz/run.sh 6, build-fuzz/)" nice -n 10 bash fuzz/run.sh 6
stage "tests (ctest)" ctest --test-dir build --output-on-failure -j"$tests_jobs" --timeout 300
end "fuzz (fuzz/run.sh 6, build-fuzz/)"
echo "tests: $passed_all passed, $failed_all failed, $skipped_all skipped"

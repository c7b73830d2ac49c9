#!/usr/bin/env bash
# Builds the project and runs every test, then a short run of every fuzz
# target. One line per stage; a stage that fails prints its whole log and
# ends the script with its status. VERBOSE=1 prints every log as it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=$(mktemp -d "${TMPDIR:-/tmp}/xap-run.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# stage NAME COMMAND...: runs COMMAND with its output in NAME's log.
# Each stage's log is numbered: names hold slashes and blanks.
count=0
stage() {
  local name=$1 start=$SECONDS status=0 log
  count=$((count + 1))
  log=$logs/$count.log
  shift
  printf '%-44s' "$name"
  if [ "${VERBOSE:-0}" = 1 ]; then
    echo
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "FAILED (status $status)"
    [ "${VERBOSE:-0}" = 1 ] || cat "$log"
    exit "$status"
  fi
  echo "ok ($((SECONDS - start)) s)"
}

stage "packages (tests/deps.sh)" bash tests/deps.sh
# With the MQTT bridge required, so that its tests never skip.
stage "configure (build/)" cmake -S . -B build -DXAP_WERROR=ON -DXAP_MQTT=ON
stage "build" cmake --build build -j"$jobs"
# ctest prints the output of every test that fails. The tests labelled
# wait spend their time waiting on timers and peers, not on a processor,
# so they run apart, several to a core.
stage "tests (ctest -LE wait)" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -LE wait
stage "tests that mostly wait (ctest -L wait)" \
  ctest --test-dir build --output-on-failure -j"$((jobs * 4))" --timeout 300 -L wait
# The fuzz targets, built apart with clang and the sanitizers, 6 s each.
stage "fuzz (fuzz/run.sh 6, build-fuzz/)" bash fuzz/run.sh 6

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
# Each stage's log is numbered: names hold slashes and blanks. A stage
# that runs ctest ends its line with the counts of its tests and lists
# each skipped one with its reason.
count=0
passed_all=0 failed_all=0 skipped_all=0
stage() {
  local name=$1 start=$SECONDS status=0 log summary=""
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
  if [ "$1" = ctest ]; then
    counts "$log"
    summary=": $counted"
  fi
  if [ "$status" -ne 0 ]; then
    echo "FAILED (status $status)$summary"
    [ "${VERBOSE:-0}" = 1 ] || cat "$log"
    exit "$status"
  fi
  echo "ok ($((SECONDS - start)) s)$summary"
  if [ "$1" = ctest ]; then skipped_reasons "$log"; fi
}

# counts LOG: "P passed, F failed, S skipped" from ctest's log into
# counted, added to the totals. ctest counts a skipped test among those
# that passed.
counts() {
  local total failed skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$1" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$1" | tail -n 1)
  skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$1" || true)
  total=${total:-0} failed=${failed:-0}
  local passed=$((total - failed - skipped))
  passed_all=$((passed_all + passed)) failed_all=$((failed_all + failed))
  skipped_all=$((skipped_all + skipped))
  counted="$passed passed, $failed failed, $skipped skipped"
}

# skipped_reasons LOG: each test that ctest's log names as skipped, with
# the reason it gave, from a run of those tests alone.
skipped_reasons() {
  local names pattern
  names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1")
  [ -n "$names" ] || return 0
  pattern="^($(echo "$names" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|'))\$"
  ctest --test-dir build -V -R "$pattern" >"$1.skipped" 2>&1 || true
  # "N: FILE:LINE: Skipped" and the reason on the line after it.
  awk '
    / Test +#[0-9]+: / { sub(/^.*Test +#/, ""); n = $1; sub(/:$/, "", n); names[n] = $2 }
    /^[0-9]+: .*: Skipped$/ { split($0, f, ":"); want[f[1]] = 1; next }
    { split($0, f, ": "); if (f[1] in want) { reason[f[1]] = substr($0, length(f[1]) + 3); delete want[f[1]] } }
    END { for (n in names) printf "  skipped: %s: %s\n", names[n], (n in reason ? reason[n] : "no reason given") }
  ' "$1.skipped" | sort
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
echo "tests: $passed_all passed, $failed_all failed, $skipped_all skipped"

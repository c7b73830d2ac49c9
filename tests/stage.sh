# Stages for tests/run.sh and .ci/run (sourced): one line per stage with
# its time, and the whole log of a stage that fails, which ends the script
# with that stage's status. VERBOSE=1 prints every log as it runs.
#
#   stage NAME COMMAND...   runs COMMAND with its output in NAME's log
#   begin NAME COMMAND...   starts it beside the stages that follow, in a
#                           process group of its own (in turn with VERBOSE=1)
#   end NAME                waits for a begun stage and prints its line
#
# A stage that runs ctest ends its line with the counts of its tests and
# lists each skipped one with its reason; the counts add up in
# passed_all, failed_all and skipped_all. A begun stage that has failed
# ends the script at the next stage or end, whichever comes first; one
# still running when the script ends is stopped.

# How many tests ctest runs at a time: most of them wait on timers and
# peers rather than on a processor, so eight to a processor, 32 at most.
tests_jobs=$(($(nproc) * 8))
[ "$tests_jobs" -le 32 ] || tests_jobs=32

stage_logs=$(mktemp -d "${TMPDIR:-/tmp}/xap-stages.XXXXXX")
stage_count=0
passed_all=0 failed_all=0 skipped_all=0
declare -A begun_pid=() begun_log=()

stage_exit() {
  local name
  for name in "${!begun_pid[@]}"; do kill -- "-${begun_pid[$name]}" 2>/dev/null || true; done
  rm -rf "$stage_logs"
}
trap stage_exit EXIT

# stage_run LOG COMMAND...: COMMAND with its output in LOG; LOG.status
# holds its exit status and seconds once it ends.
stage_run() {
  local log=$1 start=$SECONDS status=0
  shift
  if [ "${VERBOSE:-0}" = 1 ]; then
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  echo "$status $((SECONDS - start))" >"$log.status"
  return "$status"
}

# stage_result NAME LOG COMMAND...: the rest of NAME's line from LOG.status,
# and the log when it failed, which ends the script.
stage_result() {
  local name=$1 log=$2 status seconds summary=""
  shift 2
  read -r status seconds <"$log.status"
  if [ "$1" = ctest ]; then
    counts "$log"
    summary=": $counted"
  fi
  if [ "$status" -ne 0 ]; then
    echo "FAILED (status $status)$summary"
    [ "${VERBOSE:-0}" = 1 ] || cat "$log"
    exit "$status"
  fi
  echo "ok ($seconds s)$summary"
  if [ "$1" = ctest ]; then skipped_reasons "$log" "$@"; fi
}

stage() {
  local name=$1 log
  shift
  begun_failed
  stage_count=$((stage_count + 1))
  log=$stage_logs/$stage_count.log
  printf '%-44s' "$name"
  [ "${VERBOSE:-0}" = 1 ] && echo
  stage_run "$log" "$@" || true
  stage_result "$name" "$log" "$@"
}

begin() {
  local name=$1 log
  if [ "${VERBOSE:-0}" = 1 ]; then
    stage "$@"
    return
  fi
  shift
  begun_failed
  stage_count=$((stage_count + 1))
  log=$stage_logs/$stage_count.log
  printf '%s\0' "$@" >"$log.command"
  set -m
  stage_run "$log" "$@" &
  begun_pid[$name]=$!
  set +m
  begun_log[$name]=$log
}

end() {
  local name=$1 log status=0 command
  [ -n "${begun_pid[$name]:-}" ] || return 0
  log=${begun_log[$name]}
  wait "${begun_pid[$name]}" || status=$?
  unset "begun_pid[$name]"
  # Stopped before it could say.
  [ -f "$log.status" ] || echo "$status 0" >"$log.status"
  printf '%-44s' "$name"
  mapfile -d '' command <"$log.command"
  stage_result "$name" "$log" "${command[@]}"
}

# begun_failed: ends the script with the first begun stage that has
# ended with a failure.
begun_failed() {
  local name status
  for name in "${!begun_pid[@]}"; do
    [ -f "${begun_log[$name]}.status" ] || continue
    read -r status _ <"${begun_log[$name]}.status"
    [ "$status" -eq 0 ] || end "$name"
  done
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

# skipped_reasons LOG CTEST-COMMAND...: each test that ctest's log names
# as skipped, with the reason it gave, from a run of those tests alone in
# the same test directory.
skipped_reasons() {
  local log=$1 names pattern dir=build
  shift
  while [ $# -gt 0 ]; do
    [ "$1" = --test-dir ] && [ $# -gt 1 ] && dir=$2
    shift
  done
  names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  [ -n "$names" ] || return 0
  pattern="^($(echo "$names" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|'))\$"
  ctest --test-dir "$dir" -V -R "$pattern" >"$log.skipped" 2>&1 || true
  # "N: FILE:LINE: Skipped" and the reason on the line after it.
  awk '
    / Test +#[0-9]+: / { sub(/^.*Test +#/, ""); n = $1; sub(/:$/, "", n); names[n] = $2 }
    /^[0-9]+: .*: Skipped$/ { split($0, f, ":"); want[f[1]] = 1; next }
    { split($0, f, ": "); if (f[1] in want) { reason[f[1]] = substr($0, length(f[1]) + 3); delete want[f[1]] } }
    END { for (n in names) printf "  skipped: %s: %s\n", names[n], (n in reason ? reason[n] : "no reason given") }
  ' "$log.skipped" | sort
}

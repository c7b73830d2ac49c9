#!/usr/bin/env bash
# Builds the fuzz targets with clang and the sanitizers and runs each one.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# The default is 6 seconds each. The targets run side by side, one to a
# processor, and are reported in order. Any crash, failed check or
# sanitizer report ends the script with status 1, naming the input that
# caused it. New inputs go to a scratch directory; the seed corpus in
# fuzz/corpus is only read. FUZZ_JOBS=N runs N processes per target
# (-fork), for long runs, and so 1 target to each N processors.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-6}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(fuzz_parse fuzz_addr fuzz_fillshort fuzz_ini_read fuzz_ini_write fuzz_mqtt_json
    fuzz_bsc_status fuzz_sensors)

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DXAP_BUILD_FUZZ=ON \
  -DXAP_BUILD_TESTS=OFF -DXAP_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/xap-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
jobs=${FUZZ_JOBS:-1}
side_by_side=$(($(nproc) / jobs))
[ "$side_by_side" -ge 1 ] || side_by_side=1

# fuzz TARGET: runs it, its output in its log.
fuzz() {
  local target=$1 extra=()
  mkdir -p "$scratch/$target"
  [ "$jobs" -gt 1 ] && extra+=(-fork="$jobs")
  "$build/bin/$target" -max_total_time="$seconds" -max_len=2048 \
    -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$scratch/$target-" \
    "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1
}

# report TARGET STATUS: its line, or what failed and the input kept.
report() {
  local target=$1 runs artifact keep
  if [ "$2" -eq 0 ]; then
    # A single process prints its final stats; with -fork the parent's
    # last progress line ("#N: ...") holds the total.
    runs=$({ grep -a 'stat::number_of_executed_units' "$scratch/$target.log" || true; } |
             awk '{s += $2} END {print s + 0}')
    if [ "$runs" = 0 ]; then
      runs=$({ grep -a -o '^#[0-9]*' "$scratch/$target.log" || true; } | tail -n 1 | tr -d '#')
    fi
    echo "$target: ok, $runs executions in ${seconds}s"
    return 0
  fi
  echo "$target: FAILED" >&2
  grep -a -E 'check failed|ERROR|SUMMARY|runtime error' "$scratch/$target.log" | head -20 >&2
  for artifact in "$scratch/$target"-*; do
    [ -e "$artifact" ] || continue
    keep="fuzz-failure-$target-$(basename "$artifact")"
    cp "$artifact" "${TMPDIR:-/tmp}/$keep"
    echo "input kept as ${TMPDIR:-/tmp}/$keep" >&2
  done
  return 1
}

status=0
for ((first = 0; first < ${#targets[@]}; first += side_by_side)); do
  batch=("${targets[@]:first:side_by_side}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    result=0
    wait "${pids[$i]}" || result=$?
    report "${batch[$i]}" "$result" || status=1
  done
done
exit $status

#!/usr/bin/env bash
# Instruction counts of the micro-benchmark cases under callgrind: each
# case runs RUNS times (default 1000) with collection on only around the
# call itself; prints instructions per call, and per input byte for the
# parser.
#   bench/instructions.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
cmake -S . -B build-bench -DXAP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
  -DXAP_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_micro >/dev/null
out=$(mktemp -d "${TMPDIR:-/tmp}/xap-callgrind.XXXXXX")
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no \
  --callgrind-out-file="$out/cg" build-bench/bin/bench_micro --instructions "$runs" \
  >/dev/null 2>"$out/log"
# Message sizes of the parser cases, in bytes, as micro.cpp builds them.
declare -A bytes=([parseMsgF_1400]=1400)
bytes[parseMsgF_heartbeat]=$(build-bench/bin/bench_micro --sizes | awk '$1=="heartbeat"{print $2}')
bytes[parseMsgF_150pairs]=$(build-bench/bin/bench_micro --sizes | awk '$1=="150pairs"{print $2}')
printf '%-36s %14s %12s\n' case instructions per-byte
for f in "$out"/cg.*; do
  name=$(grep -m1 '^desc: Trigger' "$f" | sed 's/.*: //')
  total=$(grep -m1 -E '^(summary|totals):' "$f" | awk '{print $2}')
  per=$((total / runs))
  if [ -n "${bytes[$name]:-}" ]; then
    printf '%-36s %14d %12s\n' "$name" "$per" \
      "$(awk -v a="$total" -v r="$runs" -v b="${bytes[$name]}" 'BEGIN{printf "%.2f", a / r / b}')"
  else
    printf '%-36s %14d %12s\n' "$name" "$per" -
  fi
done

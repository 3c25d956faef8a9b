#!/usr/bin/env bash
# The unique check and PII hashing at 1 and 8 threads beside DuckDB on the same generated columns
# (count(DISTINCT ...) and sha256), with the machine's load before each run. With a second build
# directory (checks_bench built from an older commit), that build runs first at each thread count,
# so that before and after are measured in one run under the same load.
#   bench/checks_bench.sh [build dir] [baseline build dir]     (default build dir: build-checks)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-checks"}
baseline=${2:-}
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target checks_bench >/dev/null
"$root/tests/interop/setup" >/dev/null
# BM_Sha256Values and BM_Sha256EvpValues (the digest kernels alone) run on one thread.
filter='BM_Unique|BM_Sha256|BM_HmacSha256'
run() {
  VAYL_MAX_THREADS=$2 "$1/bench/checks_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>&1 | grep -E '^BM_.*_median'
}
for t in 1 8; do
  echo "threads $t, load: $(uptime)"
  if [ -n "$baseline" ]; then
    echo "baseline ($baseline):"
    run "$baseline" "$t"
  fi
  echo "this build ($build):"
  run "$build" "$t"
  node "$root/bench/checks_duckdb.mjs" "$t" 3
done

#!/usr/bin/env bash
# The unique check and PII hashing at 1 and 8 threads beside DuckDB on the same generated columns
# (count(DISTINCT ...) and sha256), with the machine's load before each run.
#   bench/checks_bench.sh [build dir]     (default: build-checks)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-checks"}
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target checks_bench >/dev/null
"$root/tests/interop/setup" >/dev/null
filter='BM_Unique|BM_Sha256|BM_HmacSha256'  # BM_Sha256Values and BM_Sha256EvpValues run on one thread
for t in 1 8; do
  echo "load: $(uptime)"
  VAYL_MAX_THREADS=$t "$build/bench/checks_bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>&1 | grep -v '_mean\|_stddev\|_cv'
  node "$root/bench/checks_duckdb.mjs" "$t" 3
done

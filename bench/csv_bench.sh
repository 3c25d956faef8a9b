#!/usr/bin/env bash
# CSV to typed frame on a generated file: lib/formats/csv at 1 and 8 threads beside DuckDB's
# read_csv of the same file with the same columns. The file is generated outside the checkout.
#   bench/csv_bench.sh [build dir] [megabytes]     (defaults: build-csv, 1100)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-csv"}
mb=${2:-1100}
file=${VAYL_CSV_BENCH_FILE:-/tmp/vayl_csv_bench_${mb}mb.csv}
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target csv_read_bench >/dev/null
bin="$build/bench/csv_read_bench"
[ -f "$file" ] || "$bin" generate "$file" "$mb"
cat "$file" > /dev/null  # warm the page cache for every reader alike
"$root/tests/interop/setup" >/dev/null
for t in 1 8; do
  "$bin" read "$file" "$t" 3
  node "$root/bench/csv_duckdb_bench.mjs" "$file" "$t" 3
done

#!/usr/bin/env bash
# CSV to typed frame on a generated file at 1 and 8 threads beside DuckDB's read_csv of the same
# file with the same columns, the machine's load printed first: lib/formats/csv with the schema
# ("vayl") and the CSV adapter the way a run reads (raw text frame kept, declared columns cast:
# "vayl-engine"). The file is generated in a temporary directory and removed at the end, unless
# VAYL_CSV_BENCH_FILE names one to keep.
#   bench/csv_bench.sh [build dir] [megabytes]     (defaults: build-csv, 1100)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-csv"}
mb=${2:-1100}
if [ -n "${VAYL_CSV_BENCH_FILE:-}" ]; then
  file=$VAYL_CSV_BENCH_FILE
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vayl_csv_bench.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  file="$dir/rows.csv"
fi
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target csv_read_bench >/dev/null
bin="$build/bench/csv_read_bench"
[ -f "$file" ] || "$bin" generate "$file" "$mb"
cat "$file" > /dev/null  # warm the page cache for every reader alike
"$root/tests/interop/setup" >/dev/null
echo "load: $(uptime)"
for t in 1 8; do
  "$bin" read "$file" "$t" 3
  "$bin" engine "$file" "$t" 3
  node "$root/bench/csv_duckdb_bench.mjs" "$file" "$t" 3
done

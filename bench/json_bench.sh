#!/usr/bin/env bash
# JSON array and NDJSON to typed frames (read_json_inputs, raw frame kept as a run reads) at 1 and
# 8 threads beside DuckDB's read_json of the same file with the same columns, the machine's load
# printed first. The files are generated in a temporary directory, removed at the end.
#   bench/json_bench.sh [build dir] [megabytes] [array|ndjson ...]   (defaults: build-json, 500, both)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-json"}
mb=${2:-500}
shift $(( $# < 2 ? $# : 2 ))
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(ndjson array)
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target json_read_bench >/dev/null
bin="$build/bench/json_read_bench"
"$root/tests/interop/setup" >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/vayl_json_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "load: $(uptime)"
for mode in "${modes[@]}"; do
  file="$dir/rows.$mode"
  "$bin" generate "$file" "$mb" "$mode"
  cat "$file" > /dev/null  # warm the page cache for every reader alike
  for t in 1 8; do
    "$bin" read "$file" "$t" "$mode" 3
    node "$root/bench/json_duckdb_bench.mjs" "$file" "$t" "$mode" 3
  done
  rm -f "$file"
done

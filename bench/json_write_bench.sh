#!/usr/bin/env bash
# The JSON writer beside DuckDB's JSON COPY on the same 2,000,000 rows of row errors, with the
# machine's load printed first.   bench/json_write_bench.sh [build dir] [rows]
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
rows=${2:-2000000}
out=${TMPDIR:-/tmp}/vayl_json_write_bench
mkdir -p "$out"
cmake --build "$build" --target json_write_bench >/dev/null
"$root/tests/interop/setup" >/dev/null
uptime
"$build/bench/json_write_bench" "$rows" 3 "$out/vayl.json"
for t in 1 8; do node "$root/bench/json_write_duckdb.mjs" "$rows" "$t" 3 "$out/duckdb.json"; done
# Both files hold the same document.
python3 -c "import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); print('same document:', a==b)" \
  "$out/vayl.json" "$out/duckdb.json"
rm -rf "$out"

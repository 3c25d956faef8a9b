#!/usr/bin/env bash
# The state file at scale: our parse and serialisation of a state recording many files, beside
# DuckDB parsing the same document and listing its files (one thread each). The file is
# generated outside the checkout.
#   bench/state_bench.sh [build dir] [files]     (defaults: build, 200000)
# Needs tests/interop/setup to have installed DuckDB for node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
files=${2:-200000}
file=/tmp/vayl_state_bench_${files}.json
cmake -S "$root" -B "$build" -G Ninja -DVAYL_BENCH=ON >/dev/null
cmake --build "$build" --target state_bench >/dev/null
bin="$build/bench/state_bench"
[ -f "$file" ] || "$bin" generate "$file" "$files"
cat "$file" > /dev/null
"$root/tests/interop/setup" >/dev/null
uptime
"$bin" parse "$file" 5
node "$root/bench/state_duckdb_bench.mjs" "$file" 5

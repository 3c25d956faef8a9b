#!/usr/bin/env python3
"""Parquet write/read throughput of vayl beside DuckDB, same data, same run.

  python3 bench/parquet_bench.py [--build build] [--rows 10000000] [--threads N]

Builds nothing: run after building bench/parquet_bench (cmake -DVAYL_BENCH=ON). MB/s are
in-memory frame megabytes per second for both sides (the same numerator), best of three.
"""
import argparse
import json
import os
import subprocess
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build"))
ap.add_argument("--rows", default="10000000")
ap.add_argument("--threads", default=str(os.cpu_count() or 4))
args = ap.parse_args()

with tempfile.TemporaryDirectory() as tmp:
    duck_file = os.path.join(tmp, "duckdb_bench.parquet")
    exe = os.path.join(args.build, "bench", "parquet_bench")
    ours = [json.loads(l) for l in subprocess.run(
        [exe, "--rows", args.rows, "--threads", args.threads, "--out", tmp],
        check=True, capture_output=True, text=True).stdout.splitlines()]
    by = {r["what"]: r for r in ours}
    mb = by["frame"]["frame_mb"]
    duck = [json.loads(l) for l in subprocess.run(
        ["node", os.path.join(root, "bench", "parquet_duckdb.mjs"), by["vayl_write"]["path"], duck_file, args.threads],
        check=True, capture_output=True, text=True).stdout.splitlines()]
    for r in duck:
        by[r["what"]] = r
    cross = [json.loads(l) for l in subprocess.run(
        [exe, "--rows", args.rows, "--threads", args.threads, "--out", tmp, "--read", duck_file],
        check=True, capture_output=True, text=True).stdout.splitlines()]
    for r in cross:
        if r["what"] == "vayl_read_duckdb_file":
            by[r["what"]] = r

    def rate(key):
        return mb / by[key]["seconds"]

    print("rows %s, frame %.1f MB, threads %s" % (args.rows, mb, by["frame"]["threads"]))
    print("write zstd : vayl %7.0f MB/s  duckdb %7.0f MB/s" % (rate("vayl_write"), rate("duckdb_write")))
    print("read       : vayl %7.0f MB/s  duckdb %7.0f MB/s   (each reading its own file)" %
          (rate("vayl_read"), rate("duckdb_read")))
    print("read other : vayl %7.0f MB/s  duckdb %7.0f MB/s   (each reading the other's file)" %
          (rate("vayl_read_duckdb_file"), rate("duckdb_read_vayl_file")))
    a, b = by["vayl_write"]["file_bytes"], by["duckdb_write"]["file_bytes"]
    print("file size  : vayl %d bytes  duckdb %d bytes  (vayl/duckdb %.3f)" % (a, b, a / b))

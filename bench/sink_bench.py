#!/usr/bin/env python3
"""Parquet accepted-sink throughput of vayl beside DuckDB's sized COPY, same data, same run.

  python3 bench/sink_bench.py [--build build] [--rows 10000000] [--threads N] [--max-size 67108864]

Builds nothing: run after building bench/sink_bench (cmake -DVAYL_BENCH=ON). MB/s are in-memory
frame megabytes per second for both sides (the same numerator), best of three. Both write zstd
files of about --max-size bytes into a directory. vayl also streams the frame into one staged
write in pieces of --piece-rows rows (the way an entity run hands over its morsels). The machine's load is printed beside the figures.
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
ap.add_argument("--max-size", default=str(64 << 20))
ap.add_argument("--piece-rows", default="500000")
args = ap.parse_args()

with tempfile.TemporaryDirectory() as tmp:
    exe = os.path.join(args.build, "bench", "sink_bench")
    ours = [json.loads(l) for l in subprocess.run(
        [exe, "--rows", args.rows, "--threads", args.threads, "--out", tmp, "--max-size", args.max_size,
         "--piece-rows", args.piece_rows],
        check=True, capture_output=True, text=True).stdout.splitlines()]
    by = {r["what"]: r for r in ours}
    duck = json.loads(subprocess.run(
        ["node", os.path.join(root, "bench", "sink_duckdb.mjs"), by["vayl_sink"]["dir"],
         os.path.join(tmp, "duckdb_sink"), args.threads, args.max_size],
        check=True, capture_output=True, text=True).stdout.splitlines()[-1])
    mb = by["frame"]["frame_mb"]
    v, d = by["vayl_sink"], duck
    print("rows %s, frame %.1f MB, threads %s, target part size %s bytes, load %s" %
          (args.rows, mb, by["frame"]["threads"], args.max_size, " ".join("%.2f" % x for x in os.getloadavg())))
    print("sink write : vayl %7.0f MB/s (%d parts, %d bytes)  duckdb %7.0f MB/s (%d files, %d bytes)" %
          (mb / v["seconds"], v["parts"], v["bytes"], mb / d["seconds"], d["files"], d["bytes"]))
    print("speed ratio vayl/duckdb: %.2f" % (d["seconds"] / v["seconds"]))
    st = by["vayl_stream"]
    print("streamed   : vayl %7.0f MB/s (%d parts, %d bytes, pieces of %d rows)" %
          (mb / st["seconds"], st["parts"], st["bytes"], st["piece_rows"]))
    print("streamed speed ratio vayl/duckdb: %.2f" % (d["seconds"] / st["seconds"]))

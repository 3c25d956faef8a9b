#!/usr/bin/env python3
"""Avro and ORC read throughput of vayl beside our Parquet reader and DuckDB, same data, same run.

  python3 bench/avro_orc_bench.py [--build build] [--rows 1000000] [--threads N]

chdb (tests/interop/setup) writes one table of mixed columns (ids, integers, prices, categories,
free text, dates, microsecond timestamps, flags, decimals; 2% nulls) as Avro (zstandard), ORC
(zstd) and Parquet (zstd); bench/avro_orc_bench reads each with our readers and DuckDB reads the
Parquet file. Rows/s are rows per second; MB/s are file megabytes per second; best of three. The
machine's load average is printed with the figures.
"""
import argparse
import json
import os
import subprocess
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build"))
ap.add_argument("--rows", default="1000000")
ap.add_argument("--threads", default="4")
args = ap.parse_args()

TABLE = """SELECT number AS id, if(number % 50 = 1, NULL, toInt32(number * 7919 % 1000)) AS qty,
  if(number % 50 = 2, NULL, (number * 48271 % 100000) / 100) AS price,
  ['books', 'garden', 'toys', 'electronics', 'food', 'clothing', 'music', 'sport'][number % 8 + 1] AS category,
  concat('order ', toString(number), ' note ', hex(number * 2654435761 % 16777216)) AS comment,
  toDate('2019-04-14') + number % 3000 AS day,
  toDateTime64('2020-09-13 12:26:40', 6, 'UTC') + toIntervalMicrosecond(number * 1000003) AS ts,
  number % 3 = 0 AS flag, toDecimal64((number % 10000000) / 100, 2) AS amount
FROM numbers({rows})"""

with tempfile.TemporaryDirectory() as tmp:
    files = {}
    chdb = os.path.join(root, "tests", "interop", "chdb.mjs")
    for fmt, ext, setting in (("Avro", "avro", "output_format_avro_codec = 'zstd'"),
                              ("ORC", "orc", "output_format_orc_compression_method = 'zstd'"),
                              ("Parquet", "parquet", "output_format_parquet_compression_method = 'zstd'")):
        path = os.path.join(tmp, "bench." + ext)
        subprocess.run(["node", chdb, "--format=TSV",
                        "INSERT INTO FUNCTION file('%s', '%s') %s SETTINGS engine_file_truncate_on_insert = 1, %s"
                        % (path, fmt, TABLE.format(rows=args.rows), setting)], check=True)
        files[ext] = path
    exe = os.path.join(args.build, "bench", "avro_orc_bench")
    out = subprocess.run([exe, "--avro", files["avro"], "--orc", files["orc"], "--parquet", files["parquet"],
                          "--threads", args.threads], check=True, capture_output=True, text=True).stdout
    by = {r["what"]: r for r in map(json.loads, out.splitlines())}
    duck = subprocess.run(["node", os.path.join(root, "bench", "avro_orc_duckdb.mjs"), files["parquet"], args.threads],
                          check=True, capture_output=True, text=True).stdout
    for r in map(json.loads, duck.splitlines()):
        by[r["what"]] = r
    load = os.getloadavg()
    print("rows %s, threads %s, load average %.1f %.1f %.1f" % (args.rows, by["setup"]["threads"], *load))
    for key, label in (("duckdb_parquet", "duckdb parquet -> table"), ("parquet_lib", "vayl parquet -> frame"),
                       ("orc_lib", "vayl orc -> frame"), ("parquet_adapter", "vayl parquet adapter (text)"),
                       ("orc_adapter", "vayl orc adapter (text)"), ("avro_adapter", "vayl avro adapter (text)")):
        r = by[key]
        print("%-30s %10.0f rows/s %8.1f MB/s  (%d rows, %.1f MB file)" %
              (label, r["rows"] / r["seconds"], r["file_bytes"] / 1e6 / r["seconds"], r["rows"], r["file_bytes"] / 1e6))
    print("orc / parquet rows/s (frames): %.2f; orc / parquet (adapters): %.2f; avro / parquet (adapters): %.2f" % (
        by["parquet_lib"]["seconds"] / by["orc_lib"]["seconds"],
        by["parquet_adapter"]["seconds"] / by["orc_adapter"]["seconds"],
        by["parquet_adapter"]["seconds"] / by["avro_adapter"]["seconds"]))

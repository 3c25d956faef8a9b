#!/usr/bin/env python3
"""A whole run (CSV in, checks, a hashed column, Parquet out, rejected CSV) beside DuckDB doing the
same job in SQL: read the CSV with the declared types, hash the e-mail column, write Parquet.

    bench/pipeline_bench.py [build dir] [rows] [threads]     (defaults: build, 2000000, 8)

The input is generated once outside the checkout (/tmp); both sides read it from the page cache.
Prints one JSON line per side (best of 3) and the ratio DuckDB / vayl (above 1: vayl is faster),
with the machine's load. Needs tests/interop/setup (DuckDB for node) and the pipeline_tool build.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
THREADS = int(sys.argv[3]) if len(sys.argv) > 3 else 8
TOOL = os.path.join(BUILD, "tests", "interop", "pipeline_tool")
DUCKDB = os.path.join(ROOT, "tests", "interop", "duckdb.mjs")
INPUT = "/tmp/vayl_pipeline_bench_%d.csv" % ROWS

CONFIG = """version: "1.0"
entities:
  - name: orders
    source: {format: csv, path: %s, options: {separator: ","}}
    sink:
      accepted: {format: parquet, path: out/orders}
      rejected: {format: csv, path: rejected/orders}
    policy: {severity: reject}
    schema:
      columns:
        - {name: id, type: int64, nullable: false, unique: true}
        - {name: email, type: string}
        - {name: qty, type: int64}
        - {name: price, type: float64}
        - {name: day, type: date}
        - {name: note, type: string}
    pii:
      columns:
        - {name: email, strategy: hash}
"""


def generate():
    if os.path.exists(INPUT):
        return
    with open(INPUT + ".tmp", "w") as f:
        f.write("id,email,qty,price,day,note\n")
        for i in range(ROWS):
            qty = "x" if i % 1000 == 7 else str(i % 97)
            f.write("%d,user%d@example.com,%s,%d.%02d,2024-%02d-%02d,note number %d for the order\n"
                    % (i, i % 50000, qty, i % 1000, i % 100, 1 + i % 12, 1 + i % 28, i))
    os.rename(INPUT + ".tmp", INPUT)


def best_of(n, fn):
    best = None
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def main():
    generate()
    with open(INPUT, "rb") as f:
        while f.read(1 << 24):
            pass
    work = tempfile.mkdtemp(prefix="vayl_pipeline_bench_")
    try:
        with open(os.path.join(work, "vayl.yaml"), "w") as f:
            f.write(CONFIG % INPUT)
        env = dict(os.environ, VAYL_MAX_THREADS=str(THREADS))

        def ours():
            out = subprocess.run([TOOL, os.path.join(work, "vayl.yaml")], capture_output=True, text=True, env=env)
            if out.returncode != 0:
                raise SystemExit("pipeline_tool failed: " + out.stderr)

        def duckdb():
            sql = ("COPY (SELECT id, sha256(email) AS email, TRY_CAST(qty AS BIGINT) AS qty, price, day, note "
                   "FROM read_csv('%s', header=true, delim=',', columns={'id':'BIGINT','email':'VARCHAR',"
                   "'qty':'VARCHAR','price':'DOUBLE','day':'DATE','note':'VARCHAR'}) WHERE TRY_CAST(qty AS BIGINT) "
                   "IS NOT NULL) TO '%s/duck.parquet' (FORMAT parquet, COMPRESSION zstd)" % (INPUT, work))
            out = subprocess.run(["node", DUCKDB, "SET threads=%d" % THREADS, sql], capture_output=True, text=True)
            if out.returncode != 0:
                raise SystemExit("duckdb failed: " + out.stderr[-2000:])

        t_ours = best_of(3, ours)
        t_duck = best_of(3, duckdb)
        load = open("/proc/loadavg").read().split()[:3]
        print(json.dumps({"side": "vayl", "rows": ROWS, "threads": THREADS, "seconds": round(t_ours, 3)}))
        print(json.dumps({"side": "duckdb", "rows": ROWS, "threads": THREADS, "seconds": round(t_duck, 3)}))
        print(json.dumps({"ratio_duckdb_over_vayl": round(t_duck / t_ours, 2), "load": load}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

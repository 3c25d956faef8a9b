#!/usr/bin/env python3
"""A whole run from Python (vayl.run: CSV in, checks, PII hash, Parquet accepted, CSV rejected)
beside DuckDB doing the same work on the same file in the same session: typed read, not-null and
cast checks, duplicate keys, a SHA-256 of the e-mail column, accepted rows to Parquet and rejected
rows to CSV.

    PYTHONPATH=build/python python3 bench/run_bench.py [rows] [runs]     (defaults: 1000000, 3)

Needs tests/interop/setup (DuckDB for node). Prints one line per engine (best wall time of the
runs), the ratio and the machine's load (uptime) at the time.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vayl

ROOT = Path(__file__).resolve().parents[1]

CONFIG = """\
version: "1.0"
entities:
  - name: people
    source: {format: csv, path: in/people.csv, options: {separator: ","}}
    sink:
      accepted: {format: parquet, path: out/accepted}
      rejected: {format: csv, path: out/rejected}
    policy: {severity: reject}
    schema:
      primary_key: [id]
      columns:
        - {name: id, type: int64, nullable: false}
        - {name: name, type: string}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: day, type: date}
    pii:
      columns:
        - {name: email, strategy: hash}
"""

DUCKDB_JS = r"""
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");
const [work, runs] = process.argv.slice(2);
const instance = await DuckDBInstance.create(":memory:", {
  autoinstall_known_extensions: "false", autoload_known_extensions: "false",
  threads: process.env.VAYL_MAX_THREADS || "4" });
const conn = await instance.connect();
const src = `${work}/in/people.csv`;
const sql = [
  `CREATE OR REPLACE TEMP TABLE t AS SELECT row_number() OVER () AS rn, *,
     TRY_CAST(id AS BIGINT) AS id_t, TRY_CAST(amount AS DOUBLE) AS amount_t,
     TRY_CAST(day AS DATE) AS day_t
   FROM read_csv('${src}', header=true, delim=',', all_varchar=true)`,
  `CREATE OR REPLACE TEMP TABLE c AS SELECT *,
     (id_t IS NULL) OR (amount IS NOT NULL AND amount_t IS NULL) OR (day IS NOT NULL AND day_t IS NULL)
       OR (id_t IS NOT NULL AND row_number() OVER (PARTITION BY id_t ORDER BY rn) > 1) AS bad
   FROM t`,
  `COPY (SELECT id_t AS id, name, sha256(email) AS email, amount_t AS amount, day_t AS day
         FROM c WHERE NOT bad ORDER BY rn) TO '${work}/duck_accepted.parquet' (FORMAT parquet)`,
  `COPY (SELECT id, name, sha256(email) AS email, amount, day FROM c WHERE bad ORDER BY rn)
   TO '${work}/duck_rejected.csv' (HEADER)`,
];
let best = Infinity;
for (let i = 0; i < Number(runs); i++) {
  const t0 = process.hrtime.bigint();
  for (const s of sql) await conn.run(s);
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
}
const r = await conn.runAndReadAll("SELECT count(*) FILTER (WHERE NOT bad), count(*) FILTER (WHERE bad) FROM c");
console.log(JSON.stringify({ best_ms: best, accepted: String(r.getRows()[0][0]), rejected: String(r.getRows()[0][1]) }));
"""


def generate(path, rows):
    rnd = random.Random(7)
    with open(path, "w") as f:
        f.write("id,name,email,amount,day\n")
        for i in range(rows):
            key = i if rnd.random() > 0.005 else max(0, i - 17)  # some duplicate keys
            ident = "" if rnd.random() < 0.002 else str(key)     # some missing keys
            amount = "n/a" if rnd.random() < 0.003 else f"{rnd.random() * 1000:.2f}"
            f.write(f"{ident},name {i},user{i}@example.com,{amount},"
                    f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}\n")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = Path(tempfile.mkdtemp(prefix="vayl_run_bench_"))
    try:
        (work / "in").mkdir()
        generate(work / "in" / "people.csv", rows)
        (work / "vayl.yaml").write_text(CONFIG)
        best, outcome = float("inf"), None
        for _ in range(runs):
            shutil.rmtree(work / "out", ignore_errors=True)
            t0 = time.perf_counter()
            outcome = vayl.run(str(work / "vayl.yaml"))
            best = min(best, (time.perf_counter() - t0) * 1000)
        totals = outcome.summary["results"]
        script = work / "duck.mjs"
        script.write_text(DUCKDB_JS)
        duck = json.loads(subprocess.run(["node", str(script), str(work), str(runs)], check=True,
                                         capture_output=True, text=True).stdout)
        load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
        print(f"vayl.run   {rows} rows: best {best:.0f} ms  accepted {totals['accepted_total']} "
              f"rejected {totals['rejected_total']}")
        print(f"duckdb     {rows} rows: best {duck['best_ms']:.0f} ms  accepted {duck['accepted']} "
              f"rejected {duck['rejected']}")
        print(f"ratio vayl/duckdb: {best / duck['best_ms']:.2f}   load: {load}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

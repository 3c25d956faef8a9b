#!/usr/bin/env python3
"""A merge_scd1 write of --source rows into a Delta table of --rows rows beside DuckDB's MERGE INTO
on the same data in a DuckDB table, in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/delta_merge_bench.py [--rows 10000000]
        [--source 1000000] [--threads 8] [--runs 3] [--file-size 33554432] [--dir /tmp] [--keep]

DuckDB generates the data as Parquet: the table's rows (id 0..rows-1, name, score, city) and the
source rows, 90% existing keys spread evenly over the table (every 11th id) with new values and
10% new keys. vayl creates the table once with a first merge_scd1 write of the base file (not
timed); each timed run copies that table and merges the source file into the copy through
vayl.run (the whole run: Parquet read, checks, merge, commit). The best of --runs counts; the
merge's own time (merge_elapsed_ms of the report) is printed beside it. DuckDB loads the base rows
into a fresh table per run (not timed) and times the MERGE statement alone. Prints both, the
ratios, the bytes the merge commit removed and added, and the machine's load; then checks that
the merged Delta table (its live files read by DuckDB) holds the same rows as DuckDB's table.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DUCKDB = os.path.join(ROOT, "tests", "interop", "duckdb.mjs")

CONFIG = """version: "1.0"
entities:
  - name: dim
    source: {{format: parquet, path: {source}}}
    sink:
      write_mode: merge_scd1
      accepted: {{format: delta, path: {table}, options: {{max_size_per_file: {file_size}}}}}
      rejected: {{format: csv, path: {work}/rejected}}
    policy: {{severity: reject}}
    schema:
      primary_key: [id]
      columns:
        - {{name: id, type: int64, nullable: false}}
        - {{name: name, type: string}}
        - {{name: score, type: int64}}
        - {{name: city, type: string}}
"""

CHILD = """
import json, sys, time, vayl
t0 = time.monotonic()
report = vayl.run(sys.argv[1]).entity_reports[0]
out = report["accepted_output"]
print(json.dumps({"seconds": time.monotonic() - t0, "merge_ms": out.get("merge_elapsed_ms"),
                  "inserted": out.get("inserted_count"), "updated": out.get("updated_count"),
                  "version": out.get("table_version"), "accepted": report["results"]["accepted_total"]}))
"""


def duck(*sql):
    out = subprocess.run(["node", DUCKDB, *sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("duckdb failed: " + out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def run_vayl(config, env):
    out = subprocess.run([sys.executable, "-c", CHILD, config], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit("vayl run failed: " + out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def log_actions(table, version):
    with open(os.path.join(table, "_delta_log", "%020d.json" % version)) as f:
        return [json.loads(line) for line in f if line.strip()]


def live_files(table):
    live = {}
    for name in sorted(os.listdir(os.path.join(table, "_delta_log"))):
        if not name.endswith(".json"):
            continue
        for a in log_actions(table, int(name[:20])):
            if "add" in a:
                live[a["add"]["path"]] = a["add"]
            elif "remove" in a:
                live.pop(a["remove"]["path"], None)
    return [os.path.join(table, p) for p in live]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--source", type=int, default=1_000_000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--file-size", type=int, default=32 << 20)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vayl_merge_bench_", dir=args.dir)
    try:
        base, source = os.path.join(work, "base.parquet"), os.path.join(work, "source.parquet")
        existing = args.source * 9 // 10
        step = max(1, args.rows // max(1, existing))
        duck("COPY (SELECT i AS id, 'name' || i AS name, i %% 1000 AS score, 'city' || (i %% 50) AS city "
             "FROM range(%d) t(i)) TO '%s' (FORMAT parquet)" % (args.rows, base),
             "COPY (SELECT i * %d AS id, 'new' || i AS name, i %% 7 AS score, 'town' || (i %% 9) AS city "
             "FROM range(%d) t(i) UNION ALL SELECT %d + i, 'ins' || i, 1, 'x' FROM range(%d) t(i)) "
             "TO '%s' (FORMAT parquet)" % (step, existing, args.rows, args.source - existing, source))

        env = dict(os.environ, VAYL_MAX_THREADS=str(args.threads))
        seed_table = os.path.join(work, "seed_table")
        seed_config = os.path.join(work, "seed.yaml")
        with open(seed_config, "w") as f:
            f.write(CONFIG.format(source=base, table=seed_table, work=work, file_size=args.file_size))
        created = run_vayl(seed_config, env)
        assert created["version"] == 0 and created["accepted"] == args.rows, created

        table = os.path.join(work, "table")
        config = os.path.join(work, "merge.yaml")
        with open(config, "w") as f:
            f.write(CONFIG.format(source=source, table=table, work=work, file_size=args.file_size))
        best = None
        for _ in range(args.runs):
            shutil.rmtree(table, ignore_errors=True)
            shutil.rmtree(os.path.join(work, "rejected"), ignore_errors=True)
            shutil.copytree(seed_table, table)
            res = run_vayl(config, env)
            if best is None or res["seconds"] < best["seconds"]:
                best = res
        assert best["version"] == 1, best

        node = subprocess.run(["node", os.path.join(HERE, "delta_merge_duckdb.mjs"), base, source,
                               str(args.threads), str(args.runs)], capture_output=True, text=True)
        if node.returncode != 0:
            raise SystemExit("duckdb merge failed: " + node.stderr[-2000:])
        theirs = json.loads(node.stdout.strip().splitlines()[-1])
        load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()

        actions = log_actions(table, 1)
        removed = [a["remove"] for a in actions if "remove" in a]
        added = [a["add"] for a in actions if "add" in a]
        files_before = len([a for a in log_actions(seed_table, 0) if "add" in a])
        print("table: %d rows in %d files; source: %d rows (%d existing keys, %d new)"
              % (args.rows, files_before, args.source, existing, args.source - existing))
        print("vayl merge_scd1 run: %.3f s (merge itself %.3f s): %s inserted, %s updated"
              % (best["seconds"], best["merge_ms"] / 1000, best["inserted"], best["updated"]))
        print("duckdb MERGE INTO:   %.3f s" % theirs["seconds"])
        print("ratio vayl/duckdb: whole run %.2f, merge itself %.2f"
              % (best["seconds"] / theirs["seconds"], best["merge_ms"] / 1000 / theirs["seconds"]))
        print("merge commit: %d files removed (%d bytes), %d files added (%d bytes)"
              % (len(removed), sum(r.get("size", 0) for r in removed), len(added), sum(a["size"] for a in added)))
        print("load: " + load)

        files = live_files(table)
        listing = "[%s]" % ", ".join("'%s'" % p for p in files)
        ours = duck("SELECT count(*) AS n, count(DISTINCT id) AS k, sum(score) AS s, "
                    "sum(CASE WHEN name LIKE 'new%%' THEN 1 ELSE 0 END) AS u FROM read_parquet(%s)" % listing)[0]
        expected_rows = args.rows + (args.source - existing)
        ok = int(ours["n"]) == expected_rows == theirs["rows"] and int(ours["k"]) == expected_rows \
            and int(ours["u"]) == existing
        print("check: the Delta table holds %s rows (%s keys, %s updated), DuckDB's table %s: %s"
              % (ours["n"], ours["k"], ours["u"], theirs["rows"], "ok" if ok else "MISMATCH"))
        if not ok:
            raise SystemExit(1)
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

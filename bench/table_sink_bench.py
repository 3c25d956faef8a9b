#!/usr/bin/env python3
"""A table sink (Delta or Iceberg) beside the plain Parquet sink and DuckDB, on bench/e2e's
generated input in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/table_sink_bench.py [--format delta|iceberg]
        [--size 1G] [--threads 8] [--runs 3] [--dir /tmp] [--build build] [--keep]

The same vayl job as bench/e2e/run.py (CSV, twelve declared columns, checks, a primary key,
hashed e-mail, rejected rows and reports) runs twice per round: accepted rows to the Parquet sink
(zstd, as in e2e) and to a table of --format (the table library's default codec; the table sinks
take no compression setting); DuckDB's COPY of the same rows runs in the same round. The best of
--runs counts for each. Prints seconds and the phases of each vayl job, the ratios
table/parquet and both against DuckDB (whole runs), and the machine's load;
and the peak RSS of each (its child process's, from wait4);
then checks that DuckDB counts the same accepted rows in the table's data files as in the
Parquet parts, and that the table has exactly one commit (Delta) or one snapshot (Iceberg).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "e2e"))
import run as e2e  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--format", choices=("delta", "iceberg"), default="delta")
    ap.add_argument("--size", default="1G")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--build", default=os.path.join(e2e.ROOT, "build"))
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vayl_table_bench_", dir=args.dir)
    module_path = os.pathsep.join([os.path.abspath(os.path.join(args.build, "python"))] +
                                  [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    try:
        gen = subprocess.run([os.path.join(args.build, "bench", "e2e_gen"), "--out", work,
                              "--size", str(e2e.parse_size(args.size))], capture_output=True, text=True)
        if gen.returncode != 0:
            raise SystemExit("e2e_gen failed: " + gen.stderr)
        rows = json.loads(gen.stdout)["rows"]
        path = os.path.join(work, "orders.csv")
        parquet_text = e2e.vayl_config(work, "csv", path)
        delta_text = parquet_text.replace("        format: parquet\n        path: %s/out/orders\n"
                                          "        options: {compression: zstd}\n" % work,
                                          "        format: %s\n        path: %s/out/orders\n" % (args.format, work))
        assert delta_text != parquet_text
        configs = {}
        for name, text in (("parquet", parquet_text), ("delta", delta_text)):
            configs[name] = os.path.join(work, "vayl_%s.yaml" % name)
            with open(configs[name], "w") as f:
                f.write(text)
        env = dict(os.environ, VAYL_MAX_THREADS=str(args.threads), VAYL_PERF_PHASE_TIMINGS="1",
                   VAYL_E2E_HASH_KEY=e2e.HASH_KEY, PYTHONPATH=module_path)
        duck_out = os.path.join(work, "duck.parquet")
        best = {}
        counts = {}
        for _ in range(args.runs):
            for name in ("parquet", "delta"):
                for d in ("out", "rejected", "reports"):
                    shutil.rmtree(os.path.join(work, d), ignore_errors=True)
                e2e.warm(path)
                res, rss = e2e.run_child([sys.executable, e2e.VAYL_CHILD, configs[name]], env, work)
                if name not in best or res["ms"] < best[name]["ms"]:
                    best[name] = dict(res, rss=rss)
                glob = "%s/out/orders/**/*.parquet" % work
                counts[name] = int(e2e.duck_query("SELECT count(*) AS n FROM read_parquet('%s')" % glob)[0]["n"])
                if name == "delta" and args.format == "delta":
                    log = os.path.join(work, "out", "orders", "_delta_log")
                    counts["commits"] = len([f for f in os.listdir(log) if f.endswith(".json")])
                elif name == "delta":
                    meta = os.path.join(work, "out", "orders", "metadata")
                    latest = max(f for f in os.listdir(meta) if f.endswith(".metadata.json"))
                    with open(os.path.join(meta, latest)) as f:
                        counts["commits"] = len(json.load(f).get("snapshots", []))
            if os.path.exists(duck_out):
                os.remove(duck_out)
            e2e.warm(path)
            res, rss = e2e.run_child(["node", e2e.DUCKDB_COPY, str(args.threads), e2e.duckdb_sql("csv", path, duck_out)],
                                     dict(os.environ), work)
            if "duckdb" not in best or res["ms"] < best["duckdb"]["ms"]:
                best["duckdb"] = dict(res, rss=rss)
        load = open("/proc/loadavg").read().split()[:3]
        print("csv, %d threads, input %.0f MiB, %d rows, load %s" % (
            args.threads, e2e.mib(os.path.getsize(path)), rows, " ".join(load)))
        for name in ("parquet", "delta", "duckdb"):
            b = best[name]
            extra = ""
            if name != "duckdb":
                extra = "  accepted %d" % b["results"]["accepted_total"]
                for line in e2e.phase_lines(b["perf"]):
                    extra += "\n" + line
            label = args.format if name == "delta" else name
            print("  %-8s %8.2f s  peak RSS %6.0f MiB%s" % (label, b["ms"] / 1000.0, e2e.mib(b["rss"]), extra))
        p, d, k = best["parquet"]["ms"], best["delta"]["ms"], best["duckdb"]["ms"]
        summary = {"table_over_parquet": round(d / p, 3), "parquet_over_duckdb": round(p / k, 3),
                   "table_over_duckdb": round(d / k, 3), "load": load,
                   "peak_rss_mib": {n: round(e2e.mib(best[n]["rss"])) for n in best}}
        print("  %s/parquet %.3fx, parquet/duckdb %.3fx, %s/duckdb %.3fx" % (
            args.format, summary["table_over_parquet"], summary["parquet_over_duckdb"], args.format,
            summary["table_over_duckdb"]))
        ok = (counts["parquet"] == counts["delta"] == best["delta"]["results"]["accepted_total"]
              and counts["commits"] == 1)
        print("  check: DuckDB counts %d rows in the Parquet parts and %d in the %s data files, commits %d: %s" % (
            counts["parquet"], counts["delta"], args.format, counts["commits"], "ok" if ok else "FAILED"))
        print(json.dumps(summary))
        if not ok:
            raise SystemExit("check failed")
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

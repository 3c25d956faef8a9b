#!/usr/bin/env python3
"""End-to-end benchmark of the main job beside DuckDB, on the same generated files in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/e2e/run.py [--size 2G] [--threads 1,8]
        [--formats csv,ndjson] [--runs 3] [--dir /tmp] [--build build] [--keep]
        [--engines vayl,duckdb]

vayl's job (through vayl.run): twelve declared columns, not-null and cast checks, a primary key,
severity reject, the e-mail column hashed under a key, zstd Parquet accepted rows, rejected rows as
CSV with their reasons, reports. DuckDB's job: COPY of read_csv (read_json for NDJSON) with the same
column types and ignore_errors, the rows without the required values left out, the e-mail column
hashed (SHA-256 over key and value) to a zstd Parquet file. DuckDB neither checks the key nor writes
rejected rows or reports, so its job is the lighter one.

Each timed run is its own child process (its peak RSS is its own, from wait4), after the input has
been read once so both engines start from the same page-cache state; the best of --runs counts.
Prints per format and thread count: seconds, MB/s and rows/s of input, CPU seconds of the whole
child (user and system, start-up included: on a busy machine the steadier figure), peak RSS, output
size and the ratios; vayl's phases (VAYL_PERF_PHASE_TIMINGS) of its best run; the machine's load.
Then it checks that vayl's accepted rows (counted by DuckDB from the Parquet output) plus its rejected rows
(read with Python's csv module) equal the input rows and that every rejected row has a reason.
Generated files live in a temporary directory under --dir, removed at the end unless --keep.
Needs tests/interop/setup (DuckDB for node) and a build with bench/e2e's generator (e2e_gen).
"""
import argparse
import csv
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DUCKDB_COPY = os.path.join(HERE, "duckdb_copy.mjs")
DUCKDB_QUERY = os.path.join(ROOT, "tests", "interop", "duckdb.mjs")
VAYL_CHILD = os.path.join(HERE, "vayl_child.py")
HASH_KEY = "e2e-bench-key"

# name, vayl type, DuckDB type, required
COLUMNS = [
    ("id", "int64", "BIGINT", True),
    ("customer_id", "int64", "BIGINT", False),
    ("amount", "decimal", "DOUBLE", False),
    ("ratio", "float64", "DOUBLE", False),
    ("order_date", "date", "DATE", False),
    ("created_at", "datetime", "TIMESTAMP", False),
    ("active", "boolean", "BOOLEAN", False),
    ("status", "string", "VARCHAR", False),
    ("country", "string", "VARCHAR", False),
    ("email", "string", "VARCHAR", False),
    ("comment", "string", "VARCHAR", False),
    ("quantity", "int32", "INTEGER", True),
]

CONFIG = """\
version: "1.0"
report:
  path: {work}/reports
entities:
  - name: orders
    source:
      format: {source_format}
      path: {input}
      options: {options}
    sink:
      accepted:
        format: parquet
        path: {work}/out/orders
        options: {{compression: zstd}}
      rejected:
        format: csv
        path: {work}/rejected/orders
    policy: {{severity: reject}}
    schema:
      primary_key: [id]
      columns:
{columns}
    pii:
      columns:
        - {{name: email, strategy: hash, key: "${{VAYL_E2E_HASH_KEY}}"}}
"""


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def vayl_config(work, fmt, path):
    lines = []
    for name, vtype, _, required in COLUMNS:
        lines.append("        - {name: %s, type: %s%s}" % (name, vtype, ", nullable: false" if required else ""))
    if fmt == "csv":
        source_format, options = "csv", '{separator: ","}'
    else:
        source_format, options = "json", "{json_mode: ndjson}"
    return CONFIG.format(work=work, source_format=source_format, input=path, options=options,
                         columns="\n".join(lines))


def duckdb_sql(fmt, path, out):
    columns = "{%s}" % ", ".join("'%s': '%s'" % (n, d) for n, _, d, _ in COLUMNS)
    if fmt == "csv":
        source = ("read_csv('%s', header = true, delim = ',', quote = '\"', escape = '\"', columns = %s, "
                  "ignore_errors = true)" % (path, columns))
    else:
        source = ("read_json('%s', format = 'newline_delimited', columns = %s, ignore_errors = true)"
                  % (path, columns))
    select = ", ".join("sha256('%s' || email) AS email" % HASH_KEY if n == "email" else n for n, *_ in COLUMNS)
    required = " AND ".join("%s IS NOT NULL" % n for n, _, _, r in COLUMNS if r)
    return ("COPY (SELECT %s FROM %s WHERE %s) TO '%s' (FORMAT parquet, COMPRESSION zstd)"
            % (select, source, required, out))


def warm(path):
    """Reads the whole file once, so each timed run starts from the same page-cache state."""
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 24):
            pass


def run_child(argv, env, cwd):
    """Runs a child to its end; returns (its last JSON line with its CPU seconds added as "cpu", its
    peak RSS in bytes), both from wait4."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (argv[0], proc.returncode,
                                                     err.read().decode(errors="replace")[-3000:]))
        result = json.loads(out.read().decode().strip().splitlines()[-1])
        result["cpu"] = usage.ru_utime + usage.ru_stime
        return result, usage.ru_maxrss * 1024


def tree_bytes(path, pattern):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(path, "**", pattern), recursive=True))


def duck_query(sql):
    out = subprocess.run(["node", DUCKDB_QUERY, sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("duckdb query failed: " + out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def rejected_rows(work):
    """The rejected CSV rows and how many of them lack a reason (read with Python's csv module)."""
    rows = missing = 0
    for path in sorted(glob.glob(os.path.join(work, "rejected", "**", "*.csv"), recursive=True)):
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                rows += 1
                if not (row.get("__vayl_errors") or "").strip():
                    missing += 1
    return rows, missing


def phase_lines(perf):
    lines = []
    for event in perf:
        p = event["payload"]
        if event["code"] == "perf_entity_phase_timings":
            phases = ", ".join("%s %d" % (k, v) for k, v in p["phases_ms"].items() if v)
            lines.append("    phases ms (entity %d): %s" % (p["elapsed_ms"], phases))
            breakdown = p.get("write_sink_breakdown_ms") or {}
            parts = ", ".join("%s %d" % (k, v) for k, v in breakdown.items() if v)
            if parts:
                lines.append("    write breakdown ms: " + parts)
        elif event["code"] == "perf_run_phase_timings" and p.get("elapsed_ms"):
            lines.append("    run phase %s: %d ms" % (p.get("phase", "?"), p["elapsed_ms"]))
    return lines


def mib(n):
    return n / (1 << 20)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", default="2G", help="CSV size (K, M, G suffixes; default 2G)")
    ap.add_argument("--threads", default="1,8", help="thread counts, comma-separated (default 1,8)")
    ap.add_argument("--formats", default="csv,ndjson", help="csv and/or ndjson (default both)")
    ap.add_argument("--engines", default="vayl,duckdb", help="vayl and/or duckdb (default both)")
    ap.add_argument("--runs", type=int, default=3, help="timed runs per engine, the best counts (default 3)")
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the generated files go (default /tmp)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    ap.add_argument("--keep", action="store_true", help="keep the generated files and outputs")
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(",") if t]
    formats = [f for f in args.formats.split(",") if f]
    engines = [e for e in args.engines.split(",") if e]

    work = tempfile.mkdtemp(prefix="vayl_e2e_", dir=args.dir)
    # The child runs in the work directory: the module's directory as an absolute path, ahead of
    # what PYTHONPATH already holds.
    module_path = os.pathsep.join([os.path.abspath(os.path.join(args.build, "python"))] +
                                  [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    failures = []
    results = []
    try:
        t0 = time.perf_counter()
        gen = subprocess.run([os.path.join(args.build, "bench", "e2e_gen"), "--out", work,
                              "--size", str(parse_size(args.size))], capture_output=True, text=True)
        if gen.returncode != 0:
            raise SystemExit("e2e_gen failed: " + gen.stderr)
        info = json.loads(gen.stdout)
        print("generated %d rows: CSV %.0f MiB, NDJSON %.0f MiB in %.1f s (%s)" % (
            info["rows"], mib(info["csv_bytes"]), mib(info["ndjson_bytes"]), time.perf_counter() - t0, work))
        rows = info["rows"]

        for fmt in formats:
            path = os.path.join(work, "orders." + fmt)
            size = os.path.getsize(path)
            config = os.path.join(work, "vayl_%s.yaml" % fmt)
            with open(config, "w") as f:
                f.write(vayl_config(work, fmt, path))
            for n in threads:
                best = {}
                duck_out = os.path.join(work, "duck_%s.parquet" % fmt)
                for _ in range(args.runs):
                    if "vayl" in engines:
                        for d in ("out", "rejected", "reports"):
                            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
                        env = dict(os.environ, VAYL_MAX_THREADS=str(n), VAYL_PERF_PHASE_TIMINGS="1",
                                   VAYL_E2E_HASH_KEY=HASH_KEY, PYTHONPATH=module_path)
                        warm(path)
                        res, rss = run_child([sys.executable, VAYL_CHILD, config], env, work)
                        if "vayl" not in best or res["ms"] < best["vayl"]["ms"]:
                            best["vayl"] = dict(res, rss=rss, out=tree_bytes(os.path.join(work, "out"), "*.parquet"))
                    if "duckdb" in engines:
                        if os.path.exists(duck_out):
                            os.remove(duck_out)
                        warm(path)
                        res, rss = run_child(["node", DUCKDB_COPY, str(n), duckdb_sql(fmt, path, duck_out)],
                                             dict(os.environ), work)
                        if "duckdb" not in best or res["ms"] < best["duckdb"]["ms"]:
                            best["duckdb"] = dict(res, rss=rss, out=os.path.getsize(duck_out))
                load = open("/proc/loadavg").read().split()[:3]
                print("\n%s, %d thread%s, input %.0f MiB, %d rows, load %s" % (
                    fmt, n, "" if n == 1 else "s", mib(size), rows, " ".join(load)))
                for engine in engines:
                    b = best[engine]
                    s = b["ms"] / 1000.0
                    print("  %-7s %8.2f s %8.1f MB/s %6.2f Mrows/s  CPU %7.2f s  peak RSS %6.0f MiB (%.2fx input)"
                          "  out %6.1f MiB" % (engine, s, size / 1e6 / s, rows / 1e6 / s, b["cpu"], mib(b["rss"]),
                                               b["rss"] / size, mib(b["out"])))
                entry = {"format": fmt, "threads": n, "input_bytes": size, "rows": rows, "load": load}
                for engine in engines:
                    entry[engine] = {"seconds": round(best[engine]["ms"] / 1000.0, 3),
                                     "cpu_seconds": round(best[engine]["cpu"], 3),
                                     "peak_rss": best[engine]["rss"], "output_bytes": best[engine]["out"]}
                if len(engines) == 2:
                    v, d = best["vayl"], best["duckdb"]
                    entry["throughput_ratio"] = round(d["ms"] / v["ms"], 2)
                    print("  vayl/duckdb: throughput %.2fx, CPU time %.2fx, peak RSS %.2fx, output size %.3fx" % (
                        d["ms"] / v["ms"], v["cpu"] / d["cpu"], v["rss"] / d["rss"], v["out"] / d["out"]))
                if "vayl" in best:
                    for line in phase_lines(best["vayl"]["perf"]):
                        print(line)
                    # The last vayl run's output is still there: check it against the input.
                    r = best["vayl"]["results"]
                    accepted = int(duck_query("SELECT count(*) AS n FROM read_parquet('%s/out/**/*.parquet')"
                                              % work)[0]["n"])
                    rejected, without_reason = rejected_rows(work)
                    ok = (accepted + rejected == rows and without_reason == 0 and r["rows_total"] == rows
                          and r["accepted_total"] == accepted and r["rejected_total"] == rejected)
                    print("  check: accepted %d (DuckDB count of the Parquet output) + rejected %d (CSV) = %d, input %d,"
                          " rejected rows without a reason %d: %s" % (accepted, rejected, accepted + rejected, rows,
                                                                      without_reason, "ok" if ok else "FAILED"))
                    entry["check"] = {"accepted": accepted, "rejected": rejected, "ok": ok}
                if "duckdb" in best:
                    duck_rows = int(duck_query("SELECT count(*) AS n FROM read_parquet('%s')" % duck_out)[0]["n"])
                    print("  duckdb wrote %d rows" % duck_rows)
                    entry["duckdb"]["rows_written"] = duck_rows
                    if not ok:
                        failures.append("%s at %d threads" % (fmt, n))
                results.append(entry)
        print("\n" + json.dumps({"results": results}))
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        raise SystemExit("row check failed: " + ", ".join(failures))


if __name__ == "__main__":
    main()

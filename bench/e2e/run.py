#!/usr/bin/env python3
"""End-to-end benchmark of the main job beside DuckDB, on the same generated files in one run.

    PYTHONPATH=build/python /usr/bin/python3 bench/e2e/run.py [--size 2G[,8G...]] [--threads 1,8]
        [--formats csv,ndjson,parquet,folder] [--runs 3] [--dir /tmp] [--build build] [--keep]
        [--engines vayl,duckdb] [--folder-files 20] [--folder-file-size 100M] [--mem-limit SIZE]
        [--perf N]

The inputs: for each --size, a CSV file of that size and the same rows as NDJSON and as Parquet
(typed columns, written by DuckDB from the CSV); the folder format is --folder-files CSV files of
--folder-file-size each, ids running on across them, read as one entity's folder. The files of one
size are removed before the next are made (8 GiB of CSV needs about 30 GiB of disk with both
engines' outputs: check `df -h /tmp`).

Typical calls: the speed figures `--size 2G --formats csv,ndjson,parquet,folder`; memory flat in
the input size `--size 0.5G,2G,8G --formats csv --runs 1`, which ends with the peak RSS per size,
its growth from the smallest to the largest and DuckDB's peaks beside it.

vayl's job (through vayl.run): twelve declared columns, not-null and cast checks, a primary key,
severity reject, the e-mail column hashed under a key, zstd Parquet accepted rows, rejected rows as
CSV with their reasons, reports. DuckDB's job: COPY of read_csv (read_json for NDJSON) with the same
column types and ignore_errors, the rows without the required values left out, the e-mail column
hashed (SHA-256 over key and value) to a zstd Parquet file. DuckDB neither checks the key nor writes
rejected rows or reports, so its job is the lighter one.

Each timed run is its own child process (its peak RSS is its own, from wait4), after dirty pages
were written back (the generated inputs, the previous run's output) and the input was read once, so
both engines start from the same page-cache state; the best of --runs counts.
Prints per format and thread count: seconds, MB/s and rows/s of input, CPU seconds of the whole
child (user and system, start-up included: on a busy machine the steadier figure), peak RSS, output
size and the ratios; every run's seconds of both engines and the ratio of each pair of runs (the
engines' i-th runs follow each other, so the host's drifting speed touches a pair least); vayl's
phases (VAYL_PERF_PHASE_TIMINGS) of its best run; the machine's load.
Then it checks that vayl's accepted rows (counted by DuckDB from the Parquet output) plus its rejected rows
(read with Python's csv module) equal the input rows and that every rejected row has a reason.
vayl's child runs with its private memory bounded (--mem-limit, RLIMIT_DATA; the mapped input is not
counted): a run that needs more fails alone, reported as FAILED with its peak, instead of the OOM
killer taking processes of the machine. --perf N profiles one more vayl run per input and thread
count with perf and prints where its samples fall. `uptime` is printed at the start and the end.
Generated files live in a temporary directory under --dir, removed at the end unless --keep.
Needs tests/interop/setup (DuckDB for node) and a build with bench/e2e's generator (e2e_gen).
"""
import argparse
import csv
import glob
import json
import os
import resource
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
    if fmt in ("csv", "folder"):
        source_format, options = "csv", '{separator: ","}'
    elif fmt == "parquet":
        source_format, options = "parquet", "{}"
    else:
        source_format, options = "json", "{json_mode: ndjson}"
    return CONFIG.format(work=work, source_format=source_format, input=path, options=options,
                         columns="\n".join(lines))


def duckdb_sql(fmt, path, out):
    columns = "{%s}" % ", ".join("'%s': '%s'" % (n, d) for n, _, d, _ in COLUMNS)
    if fmt in ("csv", "folder"):
        if fmt == "folder":
            path = os.path.join(path, "*.csv")
        source = ("read_csv('%s', header = true, delim = ',', quote = '\"', escape = '\"', columns = %s, "
                  "ignore_errors = true)" % (path, columns))
    elif fmt == "parquet":
        source = "read_parquet('%s')" % path
    else:
        source = ("read_json('%s', format = 'newline_delimited', columns = %s, ignore_errors = true)"
                  % (path, columns))
    select = ", ".join("sha256('%s' || email) AS email" % HASH_KEY if n == "email" else n for n, *_ in COLUMNS)
    required = " AND ".join("%s IS NOT NULL" % n for n, _, _, r in COLUMNS if r)
    return ("COPY (SELECT %s FROM %s WHERE %s) TO '%s' (FORMAT parquet, COMPRESSION zstd)"
            % (select, source, required, out))


def parquet_from_csv(csv_path, out):
    """The Parquet input: the CSV's rows with typed columns written by DuckDB (zstd, its default
    row groups); values that do not convert become nulls, so the not-null checks still reject rows
    and the repeated keys stay."""
    select = ", ".join("TRY_CAST(%s AS %s) AS %s" % (n, d, n) for n, _, d, _ in COLUMNS)
    duck_query("COPY (SELECT %s FROM read_csv('%s', header = true, delim = ',', quote = '\"', escape = '\"', "
               "all_varchar = true)) TO '%s' (FORMAT parquet, COMPRESSION zstd)" % (select, csv_path, out))


def warm(path):
    """Reads the whole input (a file, or the files of a folder) once, so each timed run starts from
    the same page-cache state, after writing back what is dirty: the generated inputs (gigabytes)
    are otherwise still being written back during the first timed runs, which then pay for it."""
    os.sync()
    for name in sorted(glob.glob(os.path.join(path, "*"))) if os.path.isdir(path) else [path]:
        with open(name, "rb", buffering=0) as f:
            while f.read(1 << 24):
                pass


class ChildFailed(Exception):
    pass


def run_child(argv, env, cwd, data_limit=0):
    """Runs a child to its end; returns (its last JSON line with its CPU seconds added as "cpu", its
    peak RSS in bytes), both from wait4. data_limit (bytes, 0 for none) bounds the child's private
    writable memory (RLIMIT_DATA; the mapped input is not counted), so that an engine that needs
    more than the machine can spare fails alone instead of waking the kernel's OOM killer."""
    def limit():
        if data_limit:
            resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=out, stderr=err, preexec_fn=limit)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            raise ChildFailed("%s failed (%d, peak RSS %.0f MiB): %s" % (
                os.path.basename(argv[1] if argv[0] == sys.executable else argv[0]), proc.returncode,
                mib(usage.ru_maxrss * 1024), err.read().decode(errors="replace")[-600:].strip()))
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


def size_text(n):
    return "%.1f GiB" % (n / (1 << 30)) if n >= 1 << 30 else "%.0f MiB" % mib(n)


def perf_profile(argv, env, cwd, out_dir, label, top):
    """One more vayl run under perf record (DWARF call chains, 99 Hz per thread); prints where the
    samples fall by library and by symbol (self), and vayl's functions with the share of samples
    below them (inclusive), which attributes library time (zstd, the kernel's page clearing) to
    the stage that asked for it."""
    data = os.path.join(out_dir, "perf_%s.data" % label.replace(" ", "_"))
    rec = subprocess.run(["perf", "record", "-q", "-F", "99", "--call-graph", "dwarf,16384", "-o", data, "--"] + argv,
                         env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if rec.returncode != 0:
        print("    perf record failed: " + rec.stderr[-500:])
        return

    def report(sort, children=False, limit="0.5"):
        rep = subprocess.run(["perf", "report", "-i", data, "--children" if children else "--no-children", "--stdio",
                              "--sort", sort, "-g", "none", "--percent-limit", limit],
                             capture_output=True, text=True)
        return [" ".join(l.split()) for l in rep.stdout.splitlines() if l.strip() and not l.startswith("#")]

    print("    perf profile (%s, self samples) by library: %s" % (label, "; ".join(report("dso")[:8])))
    print("    top %d symbols (self):" % top)
    for line in report("dso,symbol")[:top]:
        print("      " + line[:150])
    print("    vayl's functions, inclusive (children), top %d:" % top)
    inclusive = [l for l in report("symbol", children=True, limit="2") if "vayl::" in l]
    for line in inclusive[:top]:
        print("      " + line.replace(" - -", "")[:150])
    os.remove(data)


def bench_input(args, work, fmt, path, size, rows, label, module_path, engines, threads, data_limit):
    """Times both engines on one input at every thread count; prints and returns the entries."""
    config = os.path.join(work, "vayl_%s.yaml" % fmt)
    with open(config, "w") as f:
        f.write(vayl_config(work, fmt, path))
    entries = []
    for n in threads:
        best, failed = {}, {}
        # Every run's seconds per engine, in order: runs i of both engines are next to each other
        # in time, so their ratio is the least touched by the host's speed drifting.
        times = {"vayl": [], "duckdb": []}
        duck_out = os.path.join(work, "duck_%s.parquet" % fmt)
        env = dict(os.environ, VAYL_MAX_THREADS=str(n), VAYL_PERF_PHASE_TIMINGS="1",
                   VAYL_E2E_HASH_KEY=HASH_KEY, PYTHONPATH=module_path)
        for _ in range(args.runs):
            if "vayl" in engines and "vayl" not in failed:
                for d in ("out", "rejected", "reports"):
                    shutil.rmtree(os.path.join(work, d), ignore_errors=True)
                warm(path)
                try:
                    res, rss = run_child([sys.executable, VAYL_CHILD, config], env, work, data_limit)
                    times["vayl"].append(res["ms"] / 1000.0)
                    if "vayl" not in best or res["ms"] < best["vayl"]["ms"]:
                        best["vayl"] = dict(res, rss=rss, out=tree_bytes(os.path.join(work, "out"), "*.parquet"))
                except ChildFailed as e:
                    failed["vayl"] = str(e)
            if "duckdb" in engines and "duckdb" not in failed:
                if os.path.exists(duck_out):
                    os.remove(duck_out)
                warm(path)
                try:
                    res, rss = run_child(["node", DUCKDB_COPY, str(n), duckdb_sql(fmt, path, duck_out)],
                                         dict(os.environ), work)
                    times["duckdb"].append(res["ms"] / 1000.0)
                    if "duckdb" not in best or res["ms"] < best["duckdb"]["ms"]:
                        best["duckdb"] = dict(res, rss=rss, out=os.path.getsize(duck_out))
                except ChildFailed as e:
                    failed["duckdb"] = str(e)
        load = open("/proc/loadavg").read().split()[:3]
        print("\n%s, %d thread%s, input %.0f MiB, %d rows, load %s" % (
            label, n, "" if n == 1 else "s", mib(size), rows, " ".join(load)))
        entry = {"format": fmt, "label": label, "threads": n, "input_bytes": size, "rows": rows, "load": load}
        for engine in engines:
            if engine in failed:
                print("  %-7s FAILED: %s" % (engine, failed[engine]))
                entry[engine] = {"failed": failed[engine]}
                continue
            b = best[engine]
            sec = b["ms"] / 1000.0
            print("  %-7s %8.2f s %8.1f MB/s %6.2f Mrows/s  CPU %7.2f s  peak RSS %6.0f MiB (%.2fx input)"
                  "  out %6.1f MiB" % (engine, sec, size / 1e6 / sec, rows / 1e6 / sec, b["cpu"], mib(b["rss"]),
                                       b["rss"] / size, mib(b["out"])))
            entry[engine] = {"seconds": round(sec, 3), "cpu_seconds": round(b["cpu"], 3),
                             "peak_rss": b["rss"], "output_bytes": b["out"]}
        entry["run_seconds"] = {e: [round(t, 3) for t in ts] for e, ts in times.items() if ts}
        paired = [round(d / v, 2) for v, d in zip(times["vayl"], times["duckdb"])]
        if paired:
            entry["paired_ratios"] = paired
            print("  runs s: vayl %s | duckdb %s | paired ratios %s" % (
                " ".join("%.2f" % t for t in times["vayl"]), " ".join("%.2f" % t for t in times["duckdb"]),
                " ".join("%.2fx" % r for r in paired)))
        if "vayl" in best and "duckdb" in best:
            v, d = best["vayl"], best["duckdb"]
            entry["throughput_ratio"] = round(d["ms"] / v["ms"], 2)
            entry["rss_ratio"] = round(v["rss"] / d["rss"], 2)
            print("  vayl/duckdb: throughput %.2fx, CPU time %.2fx, peak RSS %.2fx, output size %.3fx" % (
                d["ms"] / v["ms"], v["cpu"] / d["cpu"], v["rss"] / d["rss"], v["out"] / d["out"]))
        ok = True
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
            if args.perf:
                perf_profile([sys.executable, VAYL_CHILD, config], env, work, work, "%s-%dt" % (label, n), args.perf)
        if "duckdb" in best:
            duck_rows = int(duck_query("SELECT count(*) AS n FROM read_parquet('%s')" % duck_out)[0]["n"])
            print("  duckdb wrote %d rows" % duck_rows)
            entry["duckdb"]["rows_written"] = duck_rows
        entry["ok"] = ok and not failed
        entries.append(entry)
    for d in ("out", "rejected", "reports"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    duck_out = os.path.join(work, "duck_%s.parquet" % fmt)
    if os.path.exists(duck_out):
        os.remove(duck_out)
    return entries


def ratios(results):
    """One line per input and thread count: the figures the closing notes quote."""
    print("\nvayl beside DuckDB (best runs; throughput = DuckDB's time / vayl's)")
    for e in results:
        v, d = e.get("vayl", {}), e.get("duckdb", {})
        if "seconds" in v and "seconds" in d:
            text = "throughput %.2fx, peak RSS %.0f MiB against %.0f MiB (%.2fx)" % (
                e["throughput_ratio"], mib(v["peak_rss"]), mib(d["peak_rss"]), e["rss_ratio"])
        else:
            def one(r):
                return "failed" if "failed" in r else "%.2f s, peak RSS %.0f MiB" % (r["seconds"], mib(r["peak_rss"])) \
                    if r else "-"
            text = "vayl %s; duckdb %s" % (one(v), one(d))
        print("  %-24s %d thread%s: %s  (load %s)" % (e["label"], e["threads"], " " if e["threads"] == 1 else "s",
                                                    text, " ".join(e["load"])))


def memory_summary(results):
    """Peak RSS per CSV size and its growth from the smallest to the largest, beside DuckDB's."""
    csv = [e for e in results if e["format"] == "csv"]
    sizes = sorted({e["input_bytes"] for e in csv})
    if len(sizes) < 2:
        return None
    print("\nmemory by CSV size (peak RSS, MiB)")
    peak = {(e["threads"], e["input_bytes"], engine): e[engine].get("peak_rss")
            for e in csv for engine in ("vayl", "duckdb") if engine in e}
    summary = {}
    for n in sorted({e["threads"] for e in csv}, reverse=True):
        cells = []
        for size in sizes:
            v, d = peak.get((n, size, "vayl")), peak.get((n, size, "duckdb"))
            cells.append("%s: vayl %s, duckdb %s" % (size_text(size), "%.0f" % mib(v) if v else "failed",
                                                           "%.0f" % mib(d) if d else "-"))
        first, last = peak.get((n, sizes[0], "vayl")), peak.get((n, sizes[-1], "vayl"))
        growth = (last / first - 1) * 100 if first and last else None
        print("  %d thread%s: %s; vayl growth %s" % (n, "" if n == 1 else "s", "; ".join(cells),
                                                     "%+.1f%%" % growth if growth is not None else "n/a"))
        summary[n] = {"growth_percent": None if growth is None else round(growth, 1)}
    largest = sizes[-1]
    v8 = max((peak.get((n, largest, "vayl")) or 0 for n in summary), default=0)
    duck = {n: peak.get((n, largest, "duckdb")) for n in summary}
    if v8:
        print("  at %s: vayl's largest peak %.0f MiB; DuckDB's %s" % (
            size_text(largest), mib(v8), ", ".join("%.0f MiB at %d thread%s" % (mib(d), n, "" if n == 1 else "s")
                                                    for n, d in duck.items() if d)))
    return summary


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", default="2G", help="input sizes, comma-separated (K, M, G suffixes; default 2G); the CSV "
                    "of each size decides the rows of every format")
    ap.add_argument("--threads", default="1,8", help="thread counts, comma-separated (default 1,8)")
    ap.add_argument("--formats", default="csv,ndjson", help="csv, ndjson, parquet, folder (default csv,ndjson)")
    ap.add_argument("--folder-files", type=int, default=20, help="CSV inputs of the folder format (default 20)")
    ap.add_argument("--folder-file-size", default="100M", help="size of each of them (default 100M)")
    ap.add_argument("--engines", default="vayl,duckdb", help="vayl and/or duckdb (default both)")
    ap.add_argument("--runs", type=int, default=3, help="timed runs per engine, the best counts (default 3)")
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the generated files go (default /tmp)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    ap.add_argument("--keep", action="store_true", help="keep the generated files and outputs")
    ap.add_argument("--mem-limit", default=None, help="bound on vayl's private memory (RLIMIT_DATA; default 3/4 "
                    "of the memory available at the start; 0 for none)")
    ap.add_argument("--perf", type=int, default=0, metavar="N", help="after the timed runs, one vayl run per input "
                    "and thread count under perf record; print the N symbols with the most samples")
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(",") if t]
    formats = [f for f in args.formats.split(",") if f]
    engines = [e for e in args.engines.split(",") if e]
    sizes = [parse_size(x) for x in args.size.split(",") if x]
    if args.mem_limit is None:
        available = next(int(l.split()[1]) * 1024 for l in open("/proc/meminfo") if l.startswith("MemAvailable:"))
        data_limit = available * 3 // 4
    else:
        data_limit = parse_size(args.mem_limit)
    print("uptime: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    if data_limit:
        print("vayl's private memory bounded at %.1f GiB (--mem-limit)" % (data_limit / (1 << 30)))

    work = tempfile.mkdtemp(prefix="vayl_e2e_", dir=args.dir)
    # The child runs in the work directory: the module's directory as an absolute path, ahead of
    # what PYTHONPATH already holds.
    module_path = os.pathsep.join([os.path.abspath(os.path.join(args.build, "python"))] +
                                  [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    gen_tool = os.path.join(args.build, "bench", "e2e_gen")

    def generate(size, gen_formats, parts=1):
        t0 = time.perf_counter()
        gen = subprocess.run([gen_tool, "--out", work, "--size", str(size), "--formats", gen_formats,
                              "--parts", str(parts)], capture_output=True, text=True)
        if gen.returncode != 0:
            raise SystemExit("e2e_gen failed: " + gen.stderr)
        info = json.loads(gen.stdout)
        print("\ngenerated %d rows: CSV %.0f MiB%s, NDJSON %.0f MiB in %.1f s (%s)" % (
            info["rows"], mib(info["csv_bytes"]), " in %d files" % parts if parts > 1 else "",
            mib(info["ndjson_bytes"]), time.perf_counter() - t0, work))
        return info

    results = []
    try:
        for size in sizes:
            single = [f for f in formats if f in ("csv", "ndjson", "parquet")]
            if not single:
                break
            wanted = ",".join(sorted({"csv" if f in ("csv", "parquet") else f for f in single}))
            info = generate(size, wanted)
            csv_path = os.path.join(work, "orders.csv")
            for fmt in single:
                path = os.path.join(work, "orders." + fmt)
                if fmt == "parquet":
                    t0 = time.perf_counter()
                    parquet_from_csv(csv_path, path)
                    print("parquet input written by DuckDB: %.0f MiB in %.1f s" % (
                        mib(os.path.getsize(path)), time.perf_counter() - t0))
                label = "%s %s" % (fmt, size_text(size))
                results += bench_input(args, work, fmt, path, os.path.getsize(path), info["rows"], label,
                                       module_path, engines, threads, data_limit)
                if fmt == "parquet" and not args.keep:
                    os.remove(path)
            if not args.keep:
                for name in ("orders.csv", "orders.ndjson"):
                    if os.path.exists(os.path.join(work, name)):
                        os.remove(os.path.join(work, name))
        if "folder" in formats:
            each = parse_size(args.folder_file_size)
            info = generate(each * args.folder_files, "csv", args.folder_files)
            folder = os.path.join(work, "orders_parts")
            total = tree_bytes(folder, "*.csv")
            label = "folder of %d CSV files" % args.folder_files
            results += bench_input(args, work, "folder", folder, total, info["rows"], label, module_path, engines,
                                   threads, data_limit)
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)
        ratios(results)
        memory = memory_summary(results)
        print("\nuptime: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        print("\n" + json.dumps({"results": results, "memory": memory}))
    finally:
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    failures = [e["label"] + " at %d threads" % e["threads"] for e in results if not e["ok"]]
    if failures:
        raise SystemExit("failed or row check failed: " + ", ".join(failures))


if __name__ == "__main__":
    main()

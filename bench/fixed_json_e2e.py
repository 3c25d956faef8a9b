#!/usr/bin/env python3
"""Peak RSS and wall time of the main job on a large fixed-width and a large JSON-array input,
beside DuckDB, for one or more builds (say, before and after a change to those readers).

    /usr/bin/python3 bench/fixed_json_e2e.py --size 1G --builds before=/path/build,after=build
        [--runs 2] [--threads 8,1] [--formats fixed,json] [--engines vayl,duckdb] [--dir /tmp]

Generates the same rows (six columns: id, amount, status, email, comment, quantity) as a
fixed-width file and as one JSON array of objects, then runs vayl (bench/e2e/vayl_child.py: a
primary key, a not-null id, the e-mail hashed (the configuration of bench/e2e/run.py), zstd Parquet out, rejected rows as CSV) and
DuckDB (COPY of read_json(format = 'array') / of the lines cut by substr, the e-mail hashed, to
zstd Parquet) in their own processes; prints the best of --runs per build: wall seconds, CPU
seconds, peak RSS (wait4) and the speed ratio against DuckDB, with `uptime` at both ends. Needs
tests/interop/setup (DuckDB for node).
"""
import argparse, json, os, random, shutil, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHILD = os.path.join(ROOT, "bench/e2e/vayl_child.py")
DUCK = os.path.join(ROOT, "bench/e2e/duckdb_copy.mjs")
# name, vayl type, duckdb type, width
COLS = [("id", "int64", "BIGINT", 10), ("amount", "decimal", "DOUBLE", 12), ("status", "string", "VARCHAR", 10),
        ("email", "string", "VARCHAR", 30), ("comment", "string", "VARCHAR", 40), ("quantity", "int32", "INTEGER", 6)]
STATUS = ["new", "shipped", "returned", "cancelled"]

def rows(target):
    rnd = random.Random(7)
    i, size = 0, 0
    while size < target:
        r = (i, "%.2f" % (rnd.random() * 1000), STATUS[i % 4], "user%d@example.com" % (i % 100000),
             "comment %d about order" % rnd.randrange(10**6), rnd.randrange(1, 100))
        yield r
        i += 1
        size += 120

def make(dirn, target):
    fw = os.path.join(dirn, "orders.txt")
    js = os.path.join(dirn, "orders.json")
    with open(fw, "w") as f, open(js, "w") as j:
        j.write("[\n")
        first = True
        buf, jbuf = [], []
        for r in rows(target):
            buf.append("".join(str(v).ljust(w) for v, (_, _, _, w) in zip(r, COLS)) + "\n")
            jbuf.append(("" if first else ",\n") + json.dumps(dict(zip([c[0] for c in COLS], r))))
            first = False
            if len(buf) >= 100000:
                f.write("".join(buf)); j.write("".join(jbuf)); buf, jbuf = [], []
        f.write("".join(buf)); j.write("".join(jbuf)); j.write("\n]\n")
    return fw, js

sys.path.insert(0, os.path.join(ROOT, "bench", "e2e"))
from run import CONFIG, HASH_KEY  # noqa: E402  (the main job's configuration of bench/e2e)

def timed(cmd, env, cwd=None):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    out = p.stdout.read().decode(); err = p.stderr.read().decode()
    if status != 0:
        print("FAILED", cmd, err[-2000:], file=sys.stderr)
    if "vayl_child" in cmd[1] if len(cmd) > 1 else False:
        res = json.loads(out.strip().splitlines()[-1])["results"]
        print("   ", json.dumps(res)[:300])
    return wall, ru.ru_maxrss / 1024.0, ru.ru_utime + ru.ru_stime

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="1G")
    ap.add_argument("--builds", required=True)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--threads", default="8")
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--formats", default="fixed,json")
    ap.add_argument("--engines", default="vayl,duckdb")
    a = ap.parse_args()
    size = int(float(a.size[:-1]) * (1 << 30)) if a.size.endswith("G") else int(a.size)
    tmp = tempfile.mkdtemp(dir=a.dir, prefix="fwjs-")
    try:
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        fw, js = make(tmp, size)
        for path in (fw, js):
            print("%s: %.0f MiB" % (os.path.basename(path), os.path.getsize(path) / 2**20))
        builds = {k: os.path.abspath(v) for k, v in (kv.split("=", 1) for kv in a.builds.split(","))}
        for threads in a.threads.split(","):
            for fmt, path in (("fixed", fw), ("json", js)):
                if fmt not in a.formats.split(","):
                    continue
                results = {}
                for name, build in builds.items():
                    best = None
                    for _ in range(a.runs):
                        work = os.path.join(tmp, "work"); shutil.rmtree(work, ignore_errors=True); os.makedirs(work)
                        cols = "\n".join("        - {name: %s, type: %s%s%s}" % (n, t, ", width: %d" % w if fmt == "fixed" else "",
                                         ", nullable: false" if n == "id" else "") for n, t, _, w in COLS)
                        cfg = os.path.join(work, "c.yaml")
                        open(cfg, "w").write(CONFIG.format(work=work, source_format=fmt, input=path, options="{}", columns=cols))
                        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), VAYL_MAX_THREADS=threads, VAYL_E2E_HASH_KEY=HASH_KEY)
                        r = timed([sys.executable, CHILD, cfg], env, work)
                        best = r if best is None or r[0] < best[0] else best
                    results[name] = best
                # DuckDB beside it
                out = os.path.join(tmp, "duck.parquet")
                sel = "sha256('%s' || email) AS email" % HASH_KEY
                if fmt == "json":
                    cols = "{%s}" % ", ".join("'%s': '%s'" % (n, d) for n, _, d, _ in COLS)
                    src = "read_json('%s', format = 'array', columns = %s)" % (path, cols)
                    select = ", ".join(sel if n == "email" else n for n, *_ in COLS)
                else:
                    src = "read_csv('%s', header = false, delim = '\\x01', quote = '', columns = {'line': 'VARCHAR'})" % path
                    parts, pos = [], 1
                    for n, _, d, w in COLS:
                        expr = "trim(substr(line, %d, %d))" % (pos, w)
                        pos += w
                        parts.append(("sha256('%s' || %s) AS email" % (HASH_KEY, expr)) if n == "email" else "TRY_CAST(%s AS %s) AS %s" % (expr, d, n))
                    select = ", ".join(parts)
                sql = "COPY (SELECT %s FROM %s WHERE id IS NOT NULL) TO '%s' (FORMAT parquet, COMPRESSION zstd)" % (select, src, out)
                best = (1e-9, 0, 0)
                for _ in range(a.runs if "duckdb" in a.engines else 0):
                    best = None if best == (1e-9, 0, 0) else best
                    r = timed(["node", DUCK, threads, sql], dict(os.environ), tmp)
                    best = r if best is None or r[0] < best[0] else best
                results["duckdb"] = best
                for name, (wall, rss, cpu) in results.items():
                    print("%-6s threads=%s %-7s wall %6.2f s  cpu %6.1f s  peak RSS %7.0f MiB  speed vs duckdb %.2fx" %
                          (fmt, threads, name, wall, cpu, rss, results["duckdb"][0] / wall))
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

main()

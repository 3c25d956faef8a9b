"""What the interoperability scripts share: DuckDB through node, and the check list.

check() prints one line per check and remembers the failures; exit_code() gives the script's
exit code from them (0 when none failed, else 1 after printing how many)."""
import json
import os
import subprocess

DUCKDB = os.environ.get("VAYL_DUCKDB_SCRIPT", os.path.join(os.path.dirname(__file__), "duckdb.mjs"))
CACHE = os.environ.get("VAYL_INTEROP_DIR", os.path.join(os.path.expanduser("~"), ".cache", "vayl-interop"))

failures = []


def duckdb_installed():
    return os.path.exists(os.path.join(CACHE, "node_modules", "@duckdb", "node-api"))


def duckdb(*sql):
    """Runs the statements; the rows of the last one as dicts of DuckDB's own texts."""
    out = subprocess.run(["node", DUCKDB, *sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("duckdb failed: " + out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def exit_code():
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0

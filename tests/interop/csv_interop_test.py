#!/usr/bin/env python3
"""CSV read by DuckDB and by us: the same well-formed files give the same values.

Files are written by Python's csv module (an independent writer): every declared type, texts with
separators, doubled quotes, line ends inside quotes and non-ASCII letters, empty fields as nulls,
CRLF and LF line ends, a last line without a line end, a byte-order mark, and ',', ';' and tab as
separators. DuckDB reads each with read_csv and the same explicit columns; csv_tool reads it with
lib/formats/csv, once choosing its own byte ranges and once with tiny ranges (the parallel path).
Values are compared as typed values: integers, floats (as doubles), days, epoch milliseconds,
booleans and exact texts.
"""
import csv
import datetime
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from interop_common import check, duckdb, duckdb_installed, failures

TOOLS = os.environ.get("VAYL_INTEROP_TOOLS", "")
TOOL = os.path.join(TOOLS, "csv_tool")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "csv")


COLUMNS = [("id", "int64", "BIGINT"), ("f", "float64", "DOUBLE"), ("d", "date", "DATE"),
           ("ts", "datetime", "TIMESTAMP"), ("b", "bool", "BOOLEAN"), ("t", "text", "VARCHAR"),
           ("t2", "text", "VARCHAR")]


def ours(path, delim, columns, chunk):
    spec = "-" if columns is None else ",".join("%s:%s" % (n, t) for n, t, _ in columns)
    out = subprocess.run([TOOL, "dump", path, "\\t" if delim == "\t" else delim, spec, str(chunk)],
                         capture_output=True)
    if out.returncode != 0:
        raise RuntimeError("csv_tool failed: " + out.stderr.decode(errors="replace"))
    return [json.loads(line) for line in out.stdout.decode("utf-8").splitlines() if line.strip()]


def normal(kind, v):
    if v is None:
        return None
    if kind == "int64":
        return int(v)
    if kind == "float64":
        return float(v)
    if kind in ("date", "datetime"):
        return int(v)
    if kind == "bool":
        return v.lower() == "true"
    return v


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def duckdb_rows(path, delim, columns, header_names=None):
    if columns is None:
        cols = "{" + ",".join("%s:'VARCHAR'" % sql_text(n) for n in header_names) + "}"
        select = ", ".join('"%s"' % n.replace('"', '""') for n in header_names)
    else:
        cols = "{" + ",".join("'%s':'%s'" % (n, d) for n, _, d in columns) + "}"
        parts = []
        for n, kind, _ in columns:
            if kind == "date":
                parts.append("CAST(%s - DATE '1970-01-01' AS VARCHAR) AS %s" % (n, n))
            elif kind == "datetime":
                parts.append("CAST(epoch_ms(%s) AS VARCHAR) AS %s" % (n, n))
            else:
                parts.append("CAST(%s AS VARCHAR) AS %s" % (n, n))
        select = ", ".join(parts)
    sql = ("SELECT %s FROM read_csv(%s, header=true, delim=%s, quote='\"', escape='\"', nullstr='', "
           "columns=%s, auto_detect=false)" % (select, sql_text(path), sql_text(delim), cols))
    rows = duckdb(sql)
    names = [n for n, _, _ in columns] if columns is not None else header_names
    return [[r[n] for n in names] for r in rows]


def compare(name, path, delim, columns, header_names=None):
    want = duckdb_rows(path, delim, columns, header_names)
    kinds = [k for _, k, _ in columns] if columns is not None else ["text"] * len(header_names)
    want = [[normal(k, v) for k, v in zip(kinds, row)] for row in want]
    for chunk in (0, 97):
        got = ours(path, delim, columns, chunk)
        got = [[normal(k, v) for k, v in zip(kinds, row)] for row in got]
        detail = "" if want else "duckdb read no rows"
        if len(got) != len(want):
            detail = "rows %d (ours) vs %d (duckdb)" % (len(got), len(want))
        else:
            for i, (a, b) in enumerate(zip(got, want)):
                if a != b:
                    detail = "row %d: ours %r, duckdb %r" % (i, a, b)
                    break
        check("%s (chunk %d)" % (name, chunk), detail == "", detail)


def random_text(rng):
    pieces = ["alpha", "beta", "a,b", 'say "hi"', "semi;colon", "tab\there", "line\nbreak", "crlf\r\nend",
              "caf\u00e9", "\u65e5\u672c", "emoji \U0001F600", "x", "1,5", '"', "''"]
    return " ".join(rng.choice(pieces) for _ in range(rng.randint(1, 4)))


def random_row(rng):
    def maybe(v):
        return "" if rng.random() < 0.08 else v
    i = rng.choice([rng.randint(-10**6, 10**6), rng.randint(-2**63, 2**63 - 1), 0])
    f = rng.choice([repr(rng.uniform(-1e6, 1e6)), repr(float(rng.randint(-1000, 1000))),
                    "%.2f" % rng.uniform(-100, 100), repr(rng.uniform(-1, 1) * 1e-7), repr(rng.uniform(1, 9) * 1e20)])
    day = datetime.date(1900, 1, 1) + datetime.timedelta(days=rng.randint(0, 200 * 365))
    ts = datetime.datetime(1950, 1, 1) + datetime.timedelta(milliseconds=rng.randint(0, 100 * 365 * 86400 * 1000))
    ts_text = ts.strftime("%Y-%m-%d %H:%M:%S")
    if ts.microsecond:
        ts_text += ".%03d" % (ts.microsecond // 1000)
    b = rng.choice(["true", "false", "TRUE", "False"])
    return [maybe(str(i)), maybe(f), maybe(day.isoformat()), maybe(ts_text), maybe(b),
            maybe(random_text(rng)), maybe(rng.choice(["plain", "with space", "q\"q", "\u00e9t\u00e9"]))]


def write_csv(path, rows, delim, terminator, bom=False, final_newline=True):
    buf = io.StringIO(newline="")
    w = csv.writer(buf, delimiter=delim, quotechar='"', lineterminator=terminator, quoting=csv.QUOTE_MINIMAL)
    w.writerow([n for n, _, _ in COLUMNS])
    for r in rows:
        w.writerow(r)
    text = buf.getvalue()
    if not final_newline:
        text = text[: -len(terminator)]
    with open(path, "wb") as out:
        if bom:
            out.write(b"\xef\xbb\xbf")
        out.write(text.encode("utf-8"))


def main():
    if not (duckdb_installed() and shutil.which("node")):
        print("interop tools not installed (tests/interop/setup)")
        return 77
    if not os.path.exists(TOOL):
        print("csv_tool not built")
        return 1
    rng = random.Random(4180)
    with tempfile.TemporaryDirectory() as tmp:
        variants = [("comma_lf", ",", "\n", False, True), ("semicolon_crlf", ";", "\r\n", False, True),
                    ("tab_crlf_no_final_newline", "\t", "\r\n", False, False), ("comma_bom", ",", "\n", True, True)]
        for name, delim, term, bom, final in variants:
            path = os.path.join(tmp, name + ".csv")
            write_csv(path, [random_row(rng) for _ in range(3000)], delim, term, bom, final)
            compare(name, path, delim, COLUMNS)
        # Fixtures that are well-formed CSV, every column text.
        for fixture, names in [("quoted.csv", ["id", "name", "note"]), ("bom_header.csv", ["code", "label"])]:
            compare("fixture " + fixture, os.path.join(FIXTURES, fixture), ",", None, names)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Iceberg tables written by our library (iceberg_tool) and read by independent readers, and a
table written by chdb that we read, append to and scan.

- chdb's icebergLocal reads every table we write with the same rows as the generator gives: every
  type the writer takes (timestamp and timestamptz as separate columns; chdb reads times of day
  in whole seconds), create, two appends,
  overwrite, each partition transform (three days of rows give three files under ts_day=...),
  and a table re-created in the same folder;
- DuckDB reads every data file and sees the schema's field ids;
- python3-avro reads the manifest lists and manifests, with their field-id attributes, and the
  entries name exactly the data files and row counts the tool wrote;
- a table chdb created and inserted into (vN.metadata.json names) is scanned by us, appended to,
  and read back by chdb with both engines' rows.
chdb opens only paths below the working directory of its first query, so it runs from /."""
import decimal
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_common import CACHE, check, duckdb, duckdb_installed, exit_code  # noqa: E402

TOOL = os.path.join(os.environ.get("VAYL_INTEROP_TOOLS", ""), "iceberg_tool")
CHDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chdb.mjs")
DAY = 86400 * 1000000


def chdb(*sql):
    out = subprocess.run(["node", CHDB, *sql], capture_output=True, text=True, cwd="/")
    if out.returncode != 0:
        raise RuntimeError("chdb failed: " + out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def tool(*args):
    out = subprocess.run([TOOL, *[str(a) for a in args]], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("iceberg_tool %s failed: %s" % (args[0], out.stderr[-2000:]))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


COLUMNS = ["id", "i", "b", "f", "d", "dec", "dt", "t", "ts", "tstz", "s", "bin"]


def expected_micros(k):
    """The generator's time of day of row k, in microseconds."""
    return k * 1000003 % 86400000000


def time_text(us):
    """DuckDB's text of a time: HH:MM:SS, and the fraction without trailing zeros unless zero."""
    s, frac = divmod(us, 1000000)
    text = "%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)
    return text + ((".%06d" % frac).rstrip("0") if frac else "")


def expected(k):
    """The generator's row k in the forms of chdb_rows()."""
    return {
        "id": k, "i": k * 3 - 7, "b": k % 2 == 0, "f": k * 0.5, "d": k * 1.25,
        "dec": str(decimal.Decimal(k * 101 - 5000).scaleb(-2)),
        "dt": 19800 + k % 3,
        "t": expected_micros(k) // 1000000,
        "ts": 19800 * DAY + (k % 3) * DAY + k * 1000,
        "tstz": 19800 * DAY + (k % 3) * DAY + k * 1000 + 7,
        "s": None if k % 7 == 3 else "name-%d-\u00e9" % k,
        "bin": "%02X" % (k % 256) + "FF",
    }


def chdb_rows(location):
    return chdb(
        "SELECT id, i, b, f, d, toString(dec) AS dec, toInt32(dt) AS dt, t,"
        " toUnixTimestamp64Micro(ts) AS ts, toUnixTimestamp64Micro(tstz) AS tstz, s, hex(bin) AS bin"
        " FROM icebergLocal('%s') ORDER BY id" % location)


def normalise(rows):
    out = []
    for r in rows:
        r = dict(r)
        for key in ("ts", "tstz", "id", "i", "dt", "t"):
            r[key] = int(r[key])
        r["f"] = float(r["f"])
        r["d"] = float(r["d"])
        r["dec"] = str(decimal.Decimal(r["dec"]).quantize(decimal.Decimal("0.01")))
        r["b"] = bool(r["b"])
        out.append(r)
    return out


def same_rows(name, location, ids):
    theirs = normalise(chdb_rows(location))
    want = [expected(k) for k in sorted(ids)]
    bad = [(a, b) for a, b in zip(theirs, want) if a != b]
    check(name, len(theirs) == len(want) and not bad,
          "%d rows, %d wanted; first difference %r" % (len(theirs), len(want), bad[:1]))


def current_metadata(location):
    names = [n for n in os.listdir(os.path.join(location, "metadata")) if n.endswith(".metadata.json")]
    def version(n):
        return int(n[1:].split(".")[0]) if n.startswith("v") else int(n.split("-")[0])
    with open(os.path.join(location, "metadata", max(names, key=version))) as f:
        return json.load(f)


def field_ids(schema_json):
    """name -> field-id of every record field of an Avro schema, nested ones included."""
    out = {}
    def walk(node):
        if isinstance(node, list):
            for n in node:
                walk(n)
        elif isinstance(node, dict):
            for f in node.get("fields", []):
                if "field-id" in f:
                    out[f["name"]] = f["field-id"]
                walk(f["type"])
            if "items" in node:
                walk(node["items"])
    walk(schema_json)
    return out


def avro_checks(location, files):
    import warnings
    warnings.simplefilter("ignore")  # the reader names the "map" logical type of int-keyed maps
    try:
        from avro.datafile import DataFileReader
        from avro.io import DatumReader
    except ImportError:
        print("skip python3-avro checks: no avro module")
        return
    meta = current_metadata(location)
    snap = [s for s in meta["snapshots"] if s["snapshot-id"] == meta["current-snapshot-id"]][0]
    with open(snap["manifest-list"], "rb") as f:
        reader = DataFileReader(f, DatumReader())
        list_ids = field_ids(json.loads(reader.meta["avro.schema"]))
        manifests = list(reader)
        reader.close()
    check("python3-avro reads the manifest list with its field ids",
          list_ids.get("manifest_path") == 500 and list_ids.get("added_snapshot_id") == 503
          and list_ids.get("sequence_number") == 515 and list_ids.get("contains_null") == 509,
          repr(list_ids))
    entries = []
    for m in manifests:
        with open(m["manifest_path"], "rb") as f:
            reader = DataFileReader(f, DatumReader())
            ids = field_ids(json.loads(reader.meta["avro.schema"]))
            header = {k: reader.meta[k].decode() for k in ("format-version", "content", "partition-spec-id")}
            entries += list(reader)
            reader.close()
        check("manifest field ids and header", ids.get("status") == 0 and ids.get("data_file") == 2
              and ids.get("file_path") == 100 and ids.get("lower_bounds") == 125 and ids.get("key") is not None
              and header == {"format-version": "2", "content": "data", "partition-spec-id": "0"},
              repr((ids, header)))
    paths = sorted(e["data_file"]["file_path"] for e in entries)
    check("manifest entries name the written files", paths == sorted(files), repr((paths, files)))
    lower = [dict((kv["key"], kv["value"]) for kv in e["data_file"]["lower_bounds"]) for e in entries]
    counts = sum(e["data_file"]["record_count"] for e in entries)
    mins = sorted(struct.unpack("<q", lb[1])[0] for lb in lower)
    check("record counts and id lower bounds in the single-value form", counts == 20 and mins == [0],
          repr((counts, mins)))
    # Times of day are microseconds in their bounds too (field 8 is t).
    t_bounds = sorted(struct.unpack("<q", dict((kv["key"], kv["value"]) for kv in e["data_file"][key])[8])[0]
                      for e in entries for key in ("lower_bounds", "upper_bounds"))
    want_t = sorted(expected_micros(k) for k in range(20))
    check("time bounds in microseconds", t_bounds == [want_t[0], want_t[-1]], repr((t_bounds, want_t[:2])))
    if duckdb_installed():
        for e in entries:
            path = e["data_file"]["file_path"]
            sizes = dict((kv["key"], kv["value"]) for kv in e["data_file"]["column_sizes"])
            theirs = duckdb("SELECT path_in_schema AS name, sum(total_compressed_size) AS n"
                            " FROM parquet_metadata('%s') GROUP BY 1" % path)
            ids = {n: i + 1 for i, n in enumerate(COLUMNS)}
            want = {ids[r["name"]]: int(r["n"]) for r in theirs}
            check("column sizes of %s are DuckDB's column chunk sizes" % os.path.basename(path), sizes == want,
                  repr((sizes, want)))


def duckdb_checks(files):
    if not duckdb_installed():
        print("skip DuckDB checks: not installed")
        return
    for path in files:
        schema = duckdb("SELECT name, field_id FROM parquet_schema('%s') WHERE name <> 'schema'" % path)
        ids = {r["name"]: int(r["field_id"]) for r in schema}
        check("DuckDB sees the field ids of " + os.path.basename(path),
              ids == {n: i + 1 for i, n in enumerate(COLUMNS)}, repr(ids))
        logical = duckdb("SELECT logical_type AS l FROM parquet_schema('%s') WHERE name = 't'" % path)[0]["l"]
        check("times of day are TIME(MICROS)", "MICROS=MicroSeconds()" in logical, logical)
        times = duckdb("SELECT id, CAST(t AS VARCHAR) AS t FROM read_parquet('%s')" % path)
        bad = [r for r in times if r["t"] != time_text(expected_micros(int(r["id"])))]
        check("DuckDB reads the times of day to the microsecond", not bad, repr(bad[:2]))
        count = duckdb("SELECT count(*) AS n FROM read_parquet('%s')" % path)[0]["n"]
        check("DuckDB reads " + os.path.basename(path), int(count) > 0, repr(count))


def main():
    if not os.path.exists(os.path.join(CACHE, "node_modules", "chdb")):
        print("chdb not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        t = os.path.join(tmp, "every_type")
        created = tool("write", t, "create", 0, 20)[0]
        same_rows("chdb reads a created table with every type", t, range(20))
        avro_checks(t, created["files"])
        duckdb_checks(created["files"])
        tool("write", t, "append", 20, 5)
        tool("write", t, "append", 25, 5)
        same_rows("chdb reads two appends", t, range(30))
        mine = tool("scan", t, "id")
        check("we read our own appends", sorted(r["id"] for r in mine) == list(range(30)), repr(mine[:3]))
        tool("write", t, "overwrite", 100, 4)
        same_rows("chdb reads an overwrite", t, range(100, 104))
        tool("write", t, "create", 200, 3)
        same_rows("chdb reads a table re-created in the same folder", t, range(200, 203))

        for spec in ("i:identity", "s:identity", "ts:year", "ts:month", "ts:day", "tstz:hour", "b:void",
                     "ts:day dt:identity"):
            p = os.path.join(tmp, "part_" + spec.replace(":", "_").replace(" ", "_"))
            out = tool("write", p, "create", 0, 21, *spec.split())[0]
            same_rows("chdb reads a table partitioned by " + spec, p, range(21))
            if spec == "ts:day":
                days = sorted(os.path.basename(os.path.dirname(f)) for f in out["files"])
                check("three days give three files under the day partition",
                      days == ["ts_day=2024-03-18", "ts_day=2024-03-19", "ts_day=2024-03-20"], repr(days))
                tool("write", p, "overwrite", 50, 4)
                same_rows("chdb reads an overwrite of a partitioned table", p, range(50, 54))

        c = os.path.join(tmp, "by_chdb")
        chdb("CREATE TABLE t (id Int64, s Nullable(String), d Float64) ENGINE = IcebergLocal('%s', 'Parquet')" % c,
             "INSERT INTO t SETTINGS allow_experimental_insert_into_iceberg = 1"
             " SELECT number, toString(number), number * 1.25 FROM numbers(5)",
             "INSERT INTO t SETTINGS allow_experimental_insert_into_iceberg = 1 SELECT 5, NULL, 6.25")
        rows = sorted(tool("scan", c), key=lambda r: r["id"])
        check("we scan a table chdb wrote",
              rows == [{"id": k, "s": None if k == 5 else str(k), "d": k * 1.25} for k in range(6)], repr(rows))
        check("we seed selected columns of it", sorted(r["id"] for r in tool("scan", c, "id")) == list(range(6)))
        appended = tool("write", c, "append", 100, 3)[0]
        check("our append follows chdb's metadata names", appended["metadata"].endswith("/v4.metadata.json"),
              appended["metadata"])
        theirs = chdb("SELECT id, s, d FROM icebergLocal('%s') ORDER BY id" % c)
        want = [{"id": k, "s": None if k == 5 else str(k), "d": k * 1.25} for k in range(6)]
        want += [{"id": k, "s": expected(k)["s"], "d": k * 1.25} for k in (100, 101, 102)]
        check("chdb reads its table with our append", [dict(r, id=int(r["id"])) for r in theirs] == want,
              repr(theirs))
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())

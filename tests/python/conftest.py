import os
import shutil
from pathlib import Path

import pytest

import vayl

ROOT = Path(__file__).resolve().parents[2]
QUICKSTART = ROOT / "examples" / "quickstart"


# Marks tests that need the run entry (present in every build that has run()).
needs_run = pytest.mark.skipif(not hasattr(vayl, "run"), reason="run() is not part of this build")


@pytest.fixture
def quickstart(tmp_path, monkeypatch):
    """A fresh copy of the quickstart (configuration, inputs in landing/) under tmp_path.

    Returns the configuration path as text; the PII hash key is set in the environment."""
    work = tmp_path / "quickstart"
    work.mkdir()
    shutil.copy(QUICKSTART / "vayl.yaml", work / "vayl.yaml")
    shutil.copytree(QUICKSTART / "inputs", work / "landing")
    monkeypatch.setenv("VAYL_QUICKSTART_PII_KEY", "test-key")
    return str(work / "vayl.yaml")


@pytest.fixture
def write_config(tmp_path):
    """Writes a configuration text to tmp_path and returns its path as text."""
    def write(text, name="vayl.yaml"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return write


MINIMAL = """\
version: "1.0"
entities:
  - name: {name}
    source: {{format: csv, path: in/{name}.csv}}
    sink:
      accepted: {{format: {sink}, path: out/{name}}}
    policy: {{severity: warn}}
    schema:
      columns:
        - {{name: id, type: int64}}
"""


def minimal_config(names=("a",), sink="parquet"):
    """A small valid configuration text with one entity per name."""
    head, _, entity = MINIMAL.partition("entities:\n")
    return head + "entities:\n" + "".join(entity.format(name=n, sink=sink) for n in names)


# The entities of the cloud storage tests (test_gcs.py, test_adls.py): incremental CSV orders with
# rejected rows, archived NDJSON events; the storage section and the report path are the test's.
CLOUD_ENTITIES = """entities:
  - name: orders
    incremental_mode: file
    source: {format: csv, path: in/orders/}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/orders}
      rejected: {format: csv, path: rejected/orders}
    policy: {severity: reject}
    schema:
      columns:
        - {name: id, type: int64}
  - name: events
    incremental_mode: archive
    source: {format: json, path: in/events/, options: {json_mode: ndjson}}
    sink:
      accepted: {format: parquet, path: out/events}
      rejected: {format: csv, path: rejected/events}
      archive: {path: archive/events}
    policy: {severity: reject}
    schema:
      columns:
        - {name: n, type: int64}
"""


# A ledger entity (id, name) appended to a table in folder tables/ledger of the default storage,
# for the Delta and Iceberg tests of test_gcs.py and test_adls.py; FORMAT is "delta" or "iceberg".
LEDGER_ENTITY = """entities:
  - name: ledger
    incremental_mode: file
    source: {format: csv, path: in/ledger/}
    sink:
      write_mode: append
      accepted: {format: FORMAT, path: tables/ledger}
      rejected: {format: csv, path: rejected/ledger}
    policy: {severity: reject}
    schema:
      columns:
        - {name: id, type: int64, nullable: false}
        - {name: name, type: string}
"""


def check_ledger_appends(fmt, config, put, objects, location, tmp_path):
    """Two runs of LEDGER_ENTITY append (1, a), (2, b) and then (3, c) to its `fmt` table: `put(key,
    text)` places an input in the bucket, `objects()` gives the bucket's objects ("lake/" + key to
    bytes), `location` is the table's uri. The runs' commits are checked and chdb reads the table."""
    from test_delta_sink import chdb_rows, has_chdb
    put("in/ledger/a.csv", "id;name\n1;a\n2;b\n")
    first = vayl.run(config, run_id="one").entity_reports[0]["accepted_output"]
    put("in/ledger/b.csv", "id;name\n3;c\n")
    second = vayl.run(config, run_id="two").entity_reports[0]["accepted_output"]
    table = {k: v for k, v in objects().items() if k.startswith("lake/tables/ledger/")}
    if fmt == "delta":
        assert (first["table_version"], second["table_version"]) == (0, 1)
        local = tmp_path / "fetched" / "ledger"
        for key, data in table.items():
            path = local / key[len("lake/tables/ledger/"):]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        assert sorted(p.name for p in (local / "_delta_log").glob("*.json")) == [
            "00000000000000000000.json", "00000000000000000001.json"]
        rows = chdb_rows(local) if has_chdb else None
    else:
        assert first["snapshot_id"] != second["snapshot_id"]
        assert sum(k.endswith(".metadata.json") for k in table) >= 2
        rows = iceberg_rows_fetched(table, "lake/tables/ledger/", location, tmp_path) if has_chdb else None
    if has_chdb:
        assert rows == [(1, "a"), (2, "b"), (3, "c")]


def iceberg_rows_fetched(objects, prefix, location, tmp_path):
    """The (id, name) rows of an Iceberg table on an object store as chdb reads them: `objects`
    (key to bytes) below `prefix` copied to a local folder, and the table's `location` in its
    metadata files and manifests renamed to that folder."""
    import json
    import subprocess
    chdb = ROOT / "tests" / "interop" / "chdb.mjs"
    table = tmp_path / "fetched-iceberg"
    for key, data in objects.items():
        if key.startswith(prefix):
            path = table / key[len(prefix):]
            path.parent.mkdir(parents=True, exist_ok=True)
            if key.endswith(".json"):
                data = data.replace(location.encode(), str(table).encode())
            path.write_bytes(data)
            if key.endswith(".avro"):
                relocate_avro(path, location, str(table))
    out = subprocess.run(["node", str(chdb), "SELECT id, name FROM icebergLocal('%s') ORDER BY id" % table],
                         capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr[-2000:]
    return [(r["id"], r["name"]) for r in map(json.loads, out.stdout.splitlines())]


def relocate_avro(path, old, new):
    """Rewrites an Avro file (a manifest or manifest list) with every text naming `old` renamed."""
    import avro.datafile
    import avro.io
    import avro.schema

    def moved(v):
        if isinstance(v, str):
            return v.replace(old, new)
        if isinstance(v, dict):
            return {k: moved(x) for k, x in v.items()}
        if isinstance(v, list):
            return [moved(x) for x in v]
        return v

    with open(path, "rb") as f:
        reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())
        meta = {k: v for k, v in reader.meta.items() if not k.startswith("avro.")}
        schema = avro.schema.parse(reader.meta["avro.schema"].decode())
        records = [moved(r) for r in reader]
    with open(path, "wb") as f:
        writer = avro.datafile.DataFileWriter(f, avro.io.DatumWriter(), schema)
        for k, v in meta.items():
            writer.set_meta(k, v)
        for r in records:
            writer.append(r)
        writer.close()

"""Delta and Iceberg accepted sinks fed in pieces: several CSV inputs (one unreadable part-way) go
through run() with tiny morsels, streamed into the tables' open data files (every chunk streamed
from its first rows, or held whole), and give what the default settings give: the same rows as
chdb reads them, the same report totals and the same number of commits or snapshots; the
unreadable input leaves none of its rows and no data file of it stays behind; one case writes a
Delta table on a moto S3 server."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vayl

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "servers"))
from moto_s3 import MotoS3, moto_python  # noqa: E402
CHDB = ROOT / "tests" / "interop" / "chdb.mjs"
INTEROP = Path(os.environ.get("VAYL_INTEROP_DIR", Path.home() / ".cache" / "vayl-interop"))
has_chdb = shutil.which("node") is not None and (INTEROP / "node_modules" / "chdb").is_dir()

CONFIG = """version: "1.0"
{storages}entities:
  - name: orders
    incremental_mode: none
    source: {{format: csv, path: {inputs}, options: {{separator: ","}}}}
    sink:
      write_mode: {mode}
      accepted: {{format: {format}, {storage}path: {table}{partition}, options: {{max_size_per_file: 3000, row_group_size: 20}}}}
      rejected: {{format: csv, path: {rejected}}}
    policy: {{severity: reject}}
    schema:
      columns:
        - {{name: id, type: int64, nullable: false}}
        - {{name: name, type: string}}
        - {{name: region, type: string}}
"""

REGIONS = ["eu", "us", "apac"]


def csv_rows(first, count):
    return "".join("%d,name-%d,%s\n" % (i, i, REGIONS[i % 3]) for i in range(first, first + count))


# Each run's inputs, read in name order; b.csv breaks off in an unterminated quote after 150 rows.
RUNS = [
    {"a.csv": "id,name,region\n" + csv_rows(1, 300),
     "b.csv": "id,name,region\n" + csv_rows(1000, 150) + '1150,"open quote,eu\n' + csv_rows(1151, 50),
     "c.csv": "id,name,region\n" + csv_rows(2000, 250)},
    {"d.csv": "id,name,region\n" + csv_rows(3000, 120), "e.csv": "id,name,region\n" + csv_rows(4000, 5)},
]

# How the rows reach the sink: the default settings (the reference), and tiny morsels either
# streamed from their first rows or held until each chunk ends.
WAYS = {"tiny_morsels_streamed": {"VAYL_MORSEL_BYTES": "256", "VAYL_STREAM_HOLD_BYTES": "0"},
        "tiny_morsels_held": {"VAYL_MORSEL_BYTES": "256"}}

CASES = [(fmt, mode, partitioned) for fmt in ("delta", "iceberg") for mode in ("append", "overwrite")
         for partitioned in (False, True)]


def partition_text(fmt, partitioned):
    if not partitioned:
        return ""
    return ", partition_by: [region]" if fmt == "delta" else ", partition_spec: [{column: region}]"


def run_all(work, fmt, mode, partitioned, env, monkeypatch, s3=None):
    """Runs every run of RUNS in `work` with `env` (into a table on `s3`'s bucket "stream" when
    given); returns the reports' totals and the table (a local copy for S3)."""
    for name in ("VAYL_MORSEL_BYTES", "VAYL_STREAM_HOLD_BYTES"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    table = work / "table"
    config = work / "vayl.yaml"
    work.mkdir()
    storages, storage = "", ""
    if s3 is not None:
        storages = ("storages:\n  default: disk\n  definitions:\n    - {name: disk, type: local}\n"
                    "    - {name: lake, type: s3, bucket: stream, region: us-east-1, endpoint: \"%s\", "
                    "path_style_access: true}\n" % s3.endpoint)
        storage = "storage: lake, "
    config.write_text(CONFIG.format(inputs=work / "in", mode=mode, format=fmt, storage=storage, storages=storages,
                                    table="tables/orders" if s3 is not None else table,
                                    partition=partition_text(fmt, partitioned), rejected=work / "rejected"))
    totals = []
    for number, inputs in enumerate(RUNS):
        shutil.rmtree(work / "in", ignore_errors=True)
        (work / "in").mkdir()
        for name, text in inputs.items():
            (work / "in" / name).write_text(text)
        report = vayl.run(str(config), run_id="r%d" % number).entity_reports[0]
        out = report["accepted_output"]
        totals.append((report["results"]["accepted_total"], report["results"]["rejected_total"],
                       out.get("table_version"), [f["status"] for f in report.get("files", [])]))
    if s3 is not None:
        s3.fetch("stream", str(work / "copy"))
        table = work / "copy" / "stream" / "tables" / "orders"
    return totals, table


def commits(fmt, table):
    """Delta: the commit files; Iceberg: the snapshots of the newest metadata file."""
    if fmt == "delta":
        return len(list((table / "_delta_log").glob("*.json")))
    newest = max((table / "metadata").glob("*.metadata.json"), key=lambda p: p.name)
    return len(json.loads(newest.read_text()).get("snapshots", []))


def committed_files(fmt, table):
    """The data files some commit added, as paths relative to the table."""
    if fmt == "delta":
        out = set()
        for log in (table / "_delta_log").glob("*.json"):
            for line in log.read_text().splitlines():
                action = json.loads(line)
                if "add" in action:
                    out.add(action["add"]["path"])
        return out
    newest = max((table / "metadata").glob("*.metadata.json"), key=lambda p: p.name)
    return sum(int(s["summary"].get("added-data-files", 0)) for s in json.loads(newest.read_text())["snapshots"])


def check_no_leftovers(fmt, table):
    files = [p for p in table.rglob("*") if p.is_file()]
    assert not [p for p in files if p.name.startswith(".")], "hidden temporaries left behind"
    data = {str(p.relative_to(table)) for p in files if p.suffix == ".parquet"}
    if fmt == "delta":
        from urllib.parse import unquote
        assert data == {unquote(p) for p in committed_files(fmt, table)}
    else:
        assert len(data) == committed_files(fmt, table)


def chdb_rows(fmt, table):
    reader = "deltaLakeLocal" if fmt == "delta" else "icebergLocal"
    out = subprocess.run(["node", str(CHDB), "SELECT id, name, region FROM %s('%s') ORDER BY id" % (reader, table)],
                         capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr[-2000:]
    return [(r["id"], r["name"], r["region"]) for r in map(json.loads, out.stdout.splitlines())]


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("fmt,mode,partitioned", CASES,
                         ids=["%s-%s%s" % (f, m, "-partitioned" if p else "") for f, m, p in CASES])
def test_pieces_give_what_whole_inputs_give(fmt, mode, partitioned, way, tmp_path, monkeypatch):
    want_totals, want_table = run_all(tmp_path / "reference", fmt, mode, partitioned, {}, monkeypatch)
    got_totals, got_table = run_all(tmp_path / way, fmt, mode, partitioned, WAYS[way], monkeypatch)
    assert got_totals == want_totals
    assert commits(fmt, got_table) == commits(fmt, want_table) == 2
    for table in (want_table, got_table):
        check_no_leftovers(fmt, table)
    if has_chdb:
        rows = chdb_rows(fmt, got_table)
        assert rows == chdb_rows(fmt, want_table)
        ids = [r[0] for r in rows]
        kept = list(range(3000, 3120)) + list(range(4000, 4005))
        if mode == "append":
            kept = list(range(1, 301)) + list(range(2000, 2250)) + kept
        assert ids == kept  # nothing of b.csv, which broke off part-way


@pytest.mark.skipif(moto_python() is None, reason="no interpreter with moto and boto3")
def test_pieces_on_s3_give_what_whole_inputs_give(tmp_path, monkeypatch):
    want_totals, want_table = run_all(tmp_path / "reference", "delta", "append", True, {}, monkeypatch)
    with MotoS3() as s3:
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            monkeypatch.delenv(name)
        for name, value in s3.environment().items():
            if name.startswith("AWS_"):
                monkeypatch.setenv(name, value)
        s3.ops(["bucket", "stream"])
        got_totals, got_table = run_all(tmp_path / "s3", "delta", "append", True, WAYS["tiny_morsels_streamed"],
                                        monkeypatch, s3)
    assert got_totals == want_totals
    assert commits("delta", got_table) == commits("delta", want_table) == 2
    check_no_leftovers("delta", got_table)
    if has_chdb:
        assert chdb_rows("delta", got_table) == chdb_rows("delta", want_table)

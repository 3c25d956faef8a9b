"""merge_scd1 and merge_scd2 entities into local Delta tables through run(): each scenario is a
sequence of runs (one CSV input per run); after every run the merge outcome in the entity report
is checked, and at the end the table is read back both by chdb's deltaLakeLocal (an independent
Delta kernel) and by our own reader (the delta_tool of the interop tools), which must agree with
the expected rows."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import vayl

ROOT = Path(__file__).resolve().parents[2]
CHDB = ROOT / "tests" / "interop" / "chdb.mjs"
INTEROP = Path(os.environ.get("VAYL_INTEROP_DIR", Path.home() / ".cache" / "vayl-interop"))
has_chdb = shutil.which("node") is not None and (INTEROP / "node_modules" / "chdb").is_dir()
# The build's delta_tool (python/vayl lives in the build directory).
DELTA_TOOL = Path(vayl.__file__).resolve().parents[2] / "tests" / "interop" / "delta_tool"

FLAG, FROM, TO = "__vayl_is_current", "__vayl_valid_from", "__vayl_valid_to"

CONFIG = """version: "1.0"
entities:
  - name: dim
    source: {{format: csv, path: {inputs}, options: {{separator: ","}}}}
    sink:
      write_mode: {mode}
      accepted: {{format: delta, path: {table}{merge}}}
      rejected: {{format: csv, path: {rejected}}}
    policy: {{severity: reject}}
    schema:
      primary_key: [{keys}]{evolution}
      columns:
        - {{name: id, type: int64, nullable: false}}
        - {{name: name, type: string}}
        - {{name: score, type: int64}}{extra}
"""

# One run: the CSV input and the merge outcome expected of it (fields of accepted_output.merge;
# for merge_scd1 closed_count and unchanged_count must be absent). "extra" adds a declared column.
SCENARIOS = {
    "scd1_first_write": dict(mode="merge_scd1", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n",
         dict(inserted_count=2, updated_count=0, target_rows_before=0, target_rows_after=2)),
    ], rows=[("1", "a", "10"), ("2", "b", "20")]),
    "scd1_same_rows_again": dict(mode="merge_scd1", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        ("id,name,score\n1,a,10\n2,b,20\n",
         dict(inserted_count=0, updated_count=2, target_rows_before=2, target_rows_after=2)),
    ], rows=[("1", "a", "10"), ("2", "b", "20")]),
    "scd1_new_key_inserted": dict(mode="merge_scd1", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        # The rewritten file's other row is copied: before = updated + copied, after = output rows.
        ("id,name,score\n2,B,21\n3,c,30\n",
         dict(inserted_count=1, updated_count=1, target_rows_before=2, target_rows_after=3)),
    ], rows=[("1", "a", "10"), ("2", "B", "21"), ("3", "c", "30")]),
    "scd1_ignored_column_kept": dict(mode="merge_scd1", ignore=[" score "], runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        ("id,name,score\n1,A,99\n4,d,40\n", dict(inserted_count=1, updated_count=1)),
    ], rows=[("1", "A", "10"), ("2", "b", "20"), ("4", "d", "40")]),
    "scd1_composite_keys": dict(mode="merge_scd1", keys="id, name", runs=[
        ("id,name,score\n1,a,1\n1,b,2\n", dict(inserted_count=2)),
        ("id,name,score\n1,a,5\n2,a,6\n", dict(inserted_count=1, updated_count=1)),
    ], rows=[("1", "a", "5"), ("1", "b", "2"), ("2", "a", "6")]),
    "scd2_first_write_with_system_columns": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n",
         dict(inserted_count=2, updated_count=0, closed_count=0, unchanged_count=0, target_rows_before=0,
              target_rows_after=2)),
    ], rows=[("1", "a", "10", "true"), ("2", "b", "20", "true")]),
    "scd2_unchanged_rows": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=0, closed_count=0, unchanged_count=2)),
    ], rows=[("1", "a", "10", "true"), ("2", "b", "20", "true")]),
    "scd2_one_changed_row": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        ("id,name,score\n1,a,10\n2,B,20\n",
         dict(inserted_count=1, updated_count=1, closed_count=1, unchanged_count=1, target_rows_after=3)),
    ], rows=[("1", "a", "10", "true"), ("2", "B", "20", "true"), ("2", "b", "20", "false")]),
    "scd2_null_to_value_is_a_change": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,\n2,b,\n", dict(inserted_count=2)),
        ("id,name,score\n1,a,5\n2,b,\n", dict(inserted_count=1, closed_count=1, unchanged_count=1)),
    ], rows=[("1", "a", "5", "true"), ("1", "a", None, "false"), ("2", "b", None, "true")]),
    "scd2_ignored_column_is_no_change": dict(mode="merge_scd2", ignore=["score"], runs=[
        ("id,name,score\n1,a,10\n", dict(inserted_count=1)),
        ("id,name,score\n1,a,11\n", dict(inserted_count=0, closed_count=0, unchanged_count=1)),
    ], rows=[("1", "a", "10", "true")]),
    "scd2_compare_columns_only": dict(mode="merge_scd2", merge="compare_columns: [' name'], ignore_columns: [name]",
                                      runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        # score is not compared; name is, although also ignored (the compare list wins).
        ("id,name,score\n1,a,11\n2,B,20\n", dict(inserted_count=1, closed_count=1, unchanged_count=1)),
    ], rows=[("1", "a", "10", "true"), ("2", "B", "20", "true"), ("2", "b", "20", "false")]),
    "scd1_every_column_key_or_ignored": dict(mode="merge_scd1", keys="id, name", ignore=["score"], runs=[
        ("id,name,score\n1,a,10\n", dict(inserted_count=1)),
        # No update clause: the matched row keeps its score, only the new key is inserted.
        ("id,name,score\n1,a,99\n2,b,20\n", dict(inserted_count=1, updated_count=0)),
    ], rows=[("1", "a", "10"), ("2", "b", "20")]),
    "scd2_added_compared_column": dict(mode="merge_scd2", evolve=True, runs=[
        ("id,name,score\n1,a,10\n2,b,20\n", dict(inserted_count=2)),
        # tier is new: a non-null value counts as a change, a null one does not.
        ("id,name,score,tier\n1,a,10,gold\n2,b,20,\n",
         dict(inserted_count=1, closed_count=1, unchanged_count=1), True),
    ], rows=[("1", "a", "10", "false"), ("1", "a", "10", "true"), ("2", "b", "20", "true")]),
    "scd2_key_changes_back": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,10\n", dict(inserted_count=1)),
        ("id,name,score\n1,b,10\n", dict(inserted_count=1, closed_count=1, unchanged_count=0)),
        # The closed (1, a) row shares the rewritten file: it counts as copied.
        ("id,name,score\n1,a,10\n", dict(inserted_count=1, closed_count=1, unchanged_count=0,
                                         target_rows_before=2, target_rows_after=3)),
    ], rows=[("1", "a", "10", "false"), ("1", "a", "10", "true"), ("1", "b", "10", "false")]),
    "scd2_all_keys_new": dict(mode="merge_scd2", runs=[
        ("id,name,score\n1,a,10\n", dict(inserted_count=1)),
        ("id,name,score\n3,c,30\n4,d,40\n", dict(inserted_count=2, closed_count=0, unchanged_count=0)),
    ], rows=[("1", "a", "10", "true"), ("3", "c", "30", "true"), ("4", "d", "40", "true")]),
}


def config_text(tmp_path, scenario, extra_column):
    merge = ""
    if scenario.get("ignore"):
        merge = ", merge: {ignore_columns: %s}" % json.dumps(scenario["ignore"])
    if scenario.get("merge"):
        merge = ", merge: {%s}" % scenario["merge"]
    evolution = "\n      schema_evolution: {mode: add_columns}" if scenario.get("evolve") else ""
    extra = "\n        - {name: tier, type: string}" if extra_column else ""
    return CONFIG.format(inputs=tmp_path / "in", table=tmp_path / "table", rejected=tmp_path / "rejected",
                         mode=scenario["mode"], merge=merge, keys=scenario.get("keys", "id"),
                         evolution=evolution, extra=extra)


def chdb_rows(table, columns):
    select = ", ".join("toString(`%s`) AS `%s`" % (c, c) for c in columns)
    out = subprocess.run(["node", str(CHDB), "SELECT %s FROM deltaLakeLocal('%s')" % (select, table)],
                         capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr[-2000:]
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
    return sorted((tuple(r[c] for c in columns) for r in rows), key=repr)


def our_rows(table, columns):
    out = subprocess.run([str(DELTA_TOOL), "scan", str(table), ",".join(columns)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
    return sorted((tuple(r[c] for c in columns) for r in rows), key=repr)


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_merge_scenarios(tmp_path, write_config, name):
    scenario = SCENARIOS[name]
    scd2 = scenario["mode"] == "merge_scd2"
    (tmp_path / "in").mkdir()
    for i, run in enumerate(scenario["runs"]):
        text, expected = run[0], run[1]
        extra_column = len(run) > 2 and run[2]
        for old in (tmp_path / "in").iterdir():
            old.unlink()
        (tmp_path / "in" / ("run%d.csv" % i)).write_text(text)
        config = write_config(config_text(tmp_path, scenario, extra_column))
        report = vayl.run(config, run_id="r%d" % i).entity_reports[0]
        out = report["accepted_output"]
        assert out["table_version"] == i, (i, out)
        merge = out
        assert merge["merge_key"] == [k.strip() for k in scenario.get("keys", "id").split(",")]
        for key, value in expected.items():
            assert merge[key] == value, (i, key, merge)
        if not scd2:
            assert merge.get("closed_count") is None and merge.get("unchanged_count") is None, merge
        # Every merge is one commit: a version of its own in the log, nothing after it.
        log = sorted(p.name for p in (tmp_path / "table" / "_delta_log").glob("*.json"))
        assert log[-1] == "%020d.json" % i

    columns = ["id", "name", "score"] + ([FLAG] if scd2 else [])
    expected_rows = sorted(scenario["rows"], key=repr)
    if DELTA_TOOL.exists():
        assert our_rows(tmp_path / "table", columns) == expected_rows
    if has_chdb:
        assert chdb_rows(tmp_path / "table", columns) == expected_rows
    if scd2 and DELTA_TOOL.exists():
        # Current rows have no valid-to; closed rows have one, not before their valid-from.
        for flag, start, end in our_rows(tmp_path / "table", [FLAG, FROM, TO]):
            assert start is not None
            assert (end is None) == (flag == "true"), (flag, start, end)
            assert end is None or end >= start


def test_scd2_first_write_valid_from_is_one_instant_and_system_names_are_trimmed(tmp_path, write_config):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_text("id,name,score\n1,a,10\n2,b,20\n")
    text = config_text(tmp_path, {"mode": "merge_scd2"}, False).replace(
        "path: %s}" % (tmp_path / "table"),
        "path: %s, merge: {scd2: {current_flag_column: ' live '}}}" % (tmp_path / "table"))
    report = vayl.run(write_config(text)).entity_reports[0]
    assert report["accepted_output"]["inserted_count"] == 2
    if DELTA_TOOL.exists():
        rows = our_rows(tmp_path / "table", ["live", FROM, TO])
        assert [r[0] for r in rows] == ["true", "true"]
        assert rows[0][1] == rows[1][1] and rows[0][2] is None


def test_merge_without_primary_key_is_refused(tmp_path, write_config):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_text("id,name,score\n1,a,10\n")
    text = config_text(tmp_path, {"mode": "merge_scd1"}, False).replace("      primary_key: [id]\n", "")
    with pytest.raises(Exception) as failure:
        vayl.run(write_config(text))
    assert "merge_scd1 requires schema.primary_key" in str(failure.value)

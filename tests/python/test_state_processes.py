"""Runs of one entity in incremental mode file at the same time, each in its own process through
vayl.run, over one local source of 200 small files: every file ingested exactly once."""
import json
import subprocess
import sys

import vayl
from conftest import needs_run

pytestmark = needs_run

CONFIG = """\
version: "1.0"
entities:
  - name: items
    incremental_mode: file
    source: {format: csv, path: in/items, options: {separator: ","}}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/items}
    policy: {severity: warn}
    schema:
      columns:
        - {name: id, type: int64, nullable: false}
"""

RUN = ("import json, sys, vayl\n"
       "outcome = vayl.run(sys.argv[1], run_id=sys.argv[2])\n"
       "print(json.dumps(outcome.to_dict()))\n")


def test_concurrent_runs_ingest_every_file_once(tmp_path):
    config = tmp_path / "vayl.yaml"
    config.write_text(CONFIG)
    source = tmp_path / "in" / "items"
    source.mkdir(parents=True)
    rows = 0
    for i in range(200):
        count = 1 + i % 3
        (source / f"f{i:03}.csv").write_text("id\n" + "".join(f"{i * 10 + r}\n" for r in range(count)))
        rows += count

    procs = [subprocess.Popen([sys.executable, "-c", RUN, str(config), f"run-{k}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for k in range(4)]
    outcomes = []
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        outcomes.append(json.loads(out.splitlines()[-1]))

    # Each file processed by exactly one run; every other run skipped it.
    processed = {}
    for outcome in outcomes:
        for report in outcome["entity_reports"]:
            for f in report["files"]:
                if f["status"] == "skipped":
                    assert f["skip_reason"] in ("active_claim", "already_ingested")
                else:
                    processed[f["input_file"]] = processed.get(f["input_file"], 0) + 1
    assert len(processed) == 200
    assert set(processed.values()) == {1}
    assert sum(o["summary"]["results"]["accepted_total"] for o in outcomes) == rows

    # The state lists each file once and holds no claim; the output holds each row once.
    state = vayl.inspect_entity_state(str(config), "items")["state"]
    assert sorted(state["files"]) == sorted(processed)
    assert state["claims"] == {}
    try:
        from test_run import duckdb
    except ImportError:
        return
    counted = duckdb(f"SELECT count(*) AS n, count(DISTINCT id) AS d FROM "
                     f"read_parquet('{tmp_path}/out/items/*.parquet')")
    assert [(int(c["n"]), int(c["d"])) for c in counted] == [(rows, rows)]

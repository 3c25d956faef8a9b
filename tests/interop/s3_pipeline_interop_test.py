#!/usr/bin/env python3
"""A whole run on S3: sources, accepted and rejected outputs, archive, state and reports all in
buckets of a moto server (tests/servers/moto_s3.py; without signature checking, which moto cannot
do for a run's listings, see there; the S3 client's tests check signatures).

boto3 creates the buckets and the inputs, and afterwards fetches every object; DuckDB reads the
accepted Parquet part files and the rejected CSV. pipeline_tool runs the configuration twice through the run entry: the second run
finds the incremental entity's inputs in its state on S3 and ingests nothing of them again, while
the archiving entity takes only its new input. No secret may appear in any output or object.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from interop_common import check, duckdb, duckdb_installed, exit_code  # noqa: E402
from moto_s3 import MotoS3, moto_python  # noqa: E402

TOOL = os.path.join(os.environ.get("VAYL_INTEROP_TOOLS", ""), "pipeline_tool")

CONFIG = """version: "1.0"
storages:
  default: lake
  definitions:
    - {{name: lake, type: s3, bucket: landing, region: us-east-1, endpoint: "{endpoint}", path_style_access: true}}
    - {{name: gold, type: s3, bucket: curated, prefix: /lake/, region: us-east-1, endpoint: "{endpoint}", path_style_access: true}}
report: {{storage: gold, path: reports}}
entities:
  - name: orders
    incremental_mode: file
    source: {{format: csv, path: in/orders/, options: {{separator: ","}}}}
    sink:
      write_mode: append
      accepted: {{format: parquet, storage: gold, path: accepted/orders}}
      rejected: {{format: csv, storage: gold, path: rejected/orders}}
    policy: {{severity: reject}}
    schema:
      primary_key: [order_id]
      columns:
        - {{name: order_id, type: int64, nullable: false}}
        - {{name: amount, type: float64}}
  - name: events
    incremental_mode: archive
    source: {{format: json, path: in/events/, options: {{json_mode: ndjson}}}}
    sink:
      write_mode: append
      accepted: {{format: parquet, storage: gold, path: accepted/events}}
      archive: {{path: archive}}
    policy: {{severity: warn}}
    schema:
      columns:
        - {{name: id, type: int64}}
"""

ORDERS_A = "order_id,amount\n1,10.5\n2,abc\n"
ORDERS_B = "order_id,amount\n3,7.25\n4,1.0\n"


def run_tool(config, run_id, s3):
    # The run finds its credentials in the environment, like any AWS client.
    secret = s3.key[1]
    out = subprocess.run([TOOL, config, run_id], capture_output=True, text=True, env=s3.environment())
    check("no secret in the output of " + run_id, secret not in out.stdout + out.stderr)
    if out.returncode != 0:
        raise RuntimeError("pipeline_tool failed: " + out.stderr)
    return json.loads(out.stdout)


def scenario(tmp, s3):
    secret = s3.key[1]
    s3.ops(["bucket", "landing"], ["bucket", "curated"],
           ["put", "landing", "in/orders/a.csv", ORDERS_A], ["put", "landing", "in/orders/b.csv", ORDERS_B],
           ["put", "landing", "in/events/e.ndjson", '{"id": 1}\n{"id": 2}\n'])
    config = os.path.join(tmp, "vayl.yaml")
    with open(config, "w") as f:
        f.write(CONFIG.format(endpoint=s3.endpoint))

    first = run_tool(config, "first", s3)
    check("first run outcome", first == {"status": "rejected", "exit_code": 0, "accepted": 5, "rejected": 1},
          json.dumps(first))
    one = os.path.join(tmp, "one")
    curated = s3.fetch("curated", one)
    landing = s3.fetch("landing", one)
    root = os.path.join(one, "curated", "lake")

    orders = duckdb("SELECT order_id, amount FROM read_parquet('%s/accepted/orders/*.parquet') ORDER BY order_id"
                    % root)
    check("accepted orders read back", orders == [{"order_id": "1", "amount": "10.5"},
                                                  {"order_id": "3", "amount": "7.25"},
                                                  {"order_id": "4", "amount": "1"}], json.dumps(orders))
    events = duckdb("SELECT id FROM read_parquet('%s/accepted/events/*.parquet') ORDER BY id" % root)
    check("accepted events read back", events == [{"id": "1"}, {"id": "2"}], json.dumps(events))
    rejected = duckdb("SELECT * FROM read_csv('%s/rejected/orders/*.csv', header=true, all_varchar=true)" % root)
    check("rejected row with its reason",
          len(rejected) == 1 and rejected[0]["order_id"] == "2"
          and json.loads(rejected[0]["__vayl_errors"])[0]["rule"] == "cast_error", json.dumps(rejected))
    archived = [k for k in landing if k.startswith("archive/events/")]
    check("event input archived and removed from the source",
          len(archived) == 1 and "in/events/e.ndjson" not in landing, repr(landing))

    state_key = "in/orders/.vayl/state/orders/state.json"
    check("state on s3 beside the source", state_key in landing, repr(landing))
    with open(os.path.join(one, "landing", state_key)) as f:
        state = json.load(f)
    check("state lists both inputs without claims",
          state["schema"] == "vayl.state.file-ingest.v2" and sorted(state["files"]) ==
          ["s3://landing/in/orders/a.csv", "s3://landing/in/orders/b.csv"] and not state.get("claims"),
          json.dumps(state))
    with open(os.path.join(root, "reports", "run_first", "run.summary.json")) as f:
        summary = json.load(f)
    check("run summary on s3", summary["run"]["status"] == "rejected", json.dumps(summary)[:2000])
    check("entity reports on s3", all("lake/reports/run_first/%s/run.json" % e in curated
                                      for e in ("orders", "events")), repr(curated))

    # Second run: the orders inputs are in the state and are not read again; the one new event
    # input is ingested and archived.
    s3.ops(["put", "landing", "in/events/f.ndjson", '{"id": 3}\n'])
    second = run_tool(config, "second", s3)
    check("second run ingests only the new input",
          second == {"status": "success", "exit_code": 0, "accepted": 1, "rejected": 0}, json.dumps(second))
    two = os.path.join(tmp, "two")
    curated = s3.fetch("curated", two)
    landing = s3.fetch("landing", two)
    root = os.path.join(two, "curated", "lake")
    with open(os.path.join(root, "reports", "run_second", "orders", "run.json")) as f:
        report = json.load(f)
    statuses = sorted(fr.get("status") for fr in report.get("files", []))
    check("orders inputs skipped", statuses == ["skipped", "skipped"], json.dumps(report)[:2000])
    orders = duckdb("SELECT count(*) AS n FROM read_parquet('%s/accepted/orders/*.parquet')" % root)
    check("no orders row written twice", orders == [{"n": "3"}], json.dumps(orders))
    events = duckdb("SELECT id FROM read_parquet('%s/accepted/events/*.parquet') ORDER BY id" % root)
    check("events appended", events == [{"id": "1"}, {"id": "2"}, {"id": "3"}], json.dumps(events))
    check("both event inputs archived", len([k for k in landing if k.startswith("archive/events/")]) == 2,
          repr(landing))
    with open(os.path.join(two, "landing", state_key)) as f:
        check("state unchanged in its files", sorted(json.load(f)["files"]) == sorted(state["files"]))

    leaked = []
    for base, _, names in os.walk(tmp):
        for n in names:
            with open(os.path.join(base, n), "rb") as f:
                if secret.encode() in f.read():
                    leaked.append(n)
    check("no secret in any object", not leaked, repr(leaked))


def main():
    if not duckdb_installed():
        print("skipped: DuckDB is not installed (run tests/interop/setup)")
        return 77
    if not os.path.exists(TOOL):
        print("skipped: pipeline_tool is not built")
        return 77
    if moto_python() is None:
        print("skipped: no interpreter with moto and boto3")
        return 77
    with MotoS3() as s3, tempfile.TemporaryDirectory() as tmp:
        try:
            scenario(tmp, s3)
        except RuntimeError as e:
            check("pipeline", False, str(e))
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())

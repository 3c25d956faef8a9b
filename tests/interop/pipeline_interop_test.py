#!/usr/bin/env python3
"""A whole run read back by DuckDB.

pipeline_tool runs a two-entity configuration over small CSV and NDJSON inputs (a cast error, a
missing required value, a duplicate key, a hashed column); DuckDB then reads the accepted Parquet
part files and the rejected CSV, and must find exactly the accepted rows (hash computed by Python's
hashlib), the rejected rows with their reasons as parseable JSON, and the report files.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from interop_common import check, duckdb, duckdb_installed, failures

TOOLS = os.environ.get("VAYL_INTEROP_TOOLS", "")
TOOL = os.path.join(TOOLS, "pipeline_tool")


CONFIG = """version: "1.0"
report: {path: reports}
entities:
  - name: orders
    source: {format: csv, path: in/orders, options: {separator: ","}}
    sink:
      accepted: {format: parquet, path: out/orders}
      rejected: {format: csv, path: rejected/orders}
    policy: {severity: reject}
    schema:
      primary_key: [order_id]
      columns:
        - {name: order_id, type: int64, nullable: false}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: ordered, type: date}
    pii:
      columns:
        - {name: email, strategy: hash}
  - name: events
    source: {format: json, path: in/events, options: {json_mode: ndjson}}
    sink:
      write_mode: append
      accepted: {format: parquet, path: out/events}
      archive: {path: archive}
    policy: {severity: warn}
    schema:
      columns:
        - {name: id, type: int64}
        - {name: kind, source: "meta.kind", type: string}
"""

ORDERS_A = "order_id,email,amount,ordered\n1,a@x.com,10.5,2024-01-02\n2,b@x.com,abc,2024-01-03\n,c@x.com,3.0,2024-01-04\n"
ORDERS_B = "order_id,email,amount,ordered\n1,d@x.com,4.0,2024-02-01\n3,e@x.com,7.25,2024-02-02\n"
EVENTS = '{"id": 1, "meta": {"kind": "click"}}\n{"id": 2, "meta": {"kind": "view"}}\n'


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def run(tmp):
    write(tmp, "vayl.yaml", CONFIG)
    write(tmp, "in/orders/a.csv", ORDERS_A)
    write(tmp, "in/orders/b.csv", ORDERS_B)
    write(tmp, "in/events/e.ndjson", EVENTS)
    out = subprocess.run([TOOL, os.path.join(tmp, "vayl.yaml"), "interop"], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("pipeline_tool failed: " + out.stderr)
    outcome = json.loads(out.stdout)
    check("run status", outcome == {"status": "rejected", "exit_code": 0, "accepted": 4, "rejected": 3},
          json.dumps(outcome))

    orders = duckdb("SELECT order_id, email, amount, CAST(ordered AS VARCHAR) AS ordered "
                    "FROM read_parquet('%s/out/orders/*.parquet') ORDER BY order_id" % tmp)
    want = [{"order_id": "1", "email": sha("a@x.com"), "amount": "10.5", "ordered": "2024-01-02"},
            {"order_id": "3", "email": sha("e@x.com"), "amount": "7.25", "ordered": "2024-02-02"}]
    check("accepted orders", orders == want, json.dumps(orders))
    types = duckdb("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet('%s/out/orders/*.parquet'))"
                   % tmp)
    check("accepted order types", [(t["column_name"], t["column_type"]) for t in types] ==
          [("order_id", "BIGINT"), ("email", "VARCHAR"), ("amount", "DOUBLE"), ("ordered", "DATE")], json.dumps(types))

    rejected = duckdb("SELECT * FROM read_csv('%s/rejected/orders/*.csv', header=true, all_varchar=true) "
                      "ORDER BY __vayl_row_index, order_id" % tmp)
    rules = sorted((r["order_id"] or "", json.loads(r["__vayl_errors"])[0]["rule"]) for r in rejected)
    check("rejected rows with reasons", rules == [("", "not_null"), ("1", "unique"), ("2", "cast_error")],
          json.dumps(rejected))
    check("rejected rows are masked", all(r["email"] in (sha("b@x.com"), sha("c@x.com"), sha("d@x.com"))
                                          for r in rejected), json.dumps(rejected))

    events = duckdb("SELECT id, kind FROM read_parquet('%s/out/events/*.parquet') ORDER BY id" % tmp)
    check("accepted events", events == [{"id": "1", "kind": "click"}, {"id": "2", "kind": "view"}], json.dumps(events))
    archived = os.listdir(os.path.join(tmp, "archive", "events"))
    check("events archived", len(archived) == 1 and not os.path.exists(os.path.join(tmp, "in/events/e.ndjson")),
          repr(archived))
    summary = os.path.join(tmp, "reports", "run_interop", "run.summary.json")
    check("summary written", os.path.exists(summary), summary)

    # With the phase-timing switch on: one entity timing event per entity, keys in byte order.
    write(tmp, "in/events/f.ndjson", EVENTS)
    env = dict(os.environ, VAYL_PERF_PHASE_TIMINGS=" On ")
    out = subprocess.run([TOOL, os.path.join(tmp, "vayl.yaml"), "timed"], capture_output=True, text=True, env=env)
    timings = [json.loads(line[len("debug: "):]) for line in out.stderr.splitlines()
               if line.startswith("debug: ") and "phases_ms" in line]
    check("one timing event per entity", sorted(t["entity"] for t in timings) == ["events", "orders"], out.stderr)
    keys = list(timings[0].keys()) if timings else []
    check("timing keys in byte order", keys == sorted(keys) and "write_sink_breakdown_ms" in keys, repr(keys))
    phases = ("precheck read_parse checks_validation accept_reject_split write_rejected archive_input concat_accepted "
              "write_accepted write_delta write_iceberg write_entity_report").split()
    check("eleven phases", timings and sorted(timings[0]["phases_ms"]) == sorted(phases), out.stderr)


def main():
    if not duckdb_installed():
        print("skipped: DuckDB is not installed (run tests/interop/setup)")
        return 77
    if not os.path.exists(TOOL):
        print("skipped: pipeline_tool is not built")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        try:
            run(tmp)
        except RuntimeError as e:
            check("pipeline", False, str(e))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Whole runs compared with stored goldens: what the entity pipeline leaves behind, exactly.

Each case of CASES is a configuration and one or more runs of it through vayl.run, each run
after copying some inputs of tests/fixtures/pipeline_goldens/inputs/ into place. After every run
the test records, with times, durations, run ids and the work directory's path masked:
- every file below the work directory (inputs left, accepted parts, rejected CSV, errors files,
  archived inputs, reports, state files): Parquet parts as DuckDB reads them (columns with their
  types, rows in file order), text files as they are, other files by their SHA-256;
- the outcome (summary and entity reports) or the exception a run raised;
- every event the observer received, in order.
That record is compared with tests/fixtures/pipeline_goldens/goldens/<case>.json.

Every case runs twice: with the default settings and with VAYL_MORSEL_BYTES=256,
VAYL_UNIQUE_MEMORY_BYTES=1 and VAYL_REJECTED_MEMORY_BYTES=1, so that reads in small row ranges must
leave exactly what a whole-file read leaves, and unique keys and kept rejected rows spilled to disk
at every piece must give what they give in memory.

To make the goldens again (only when an output is meant to change, and review the diff):

    VAYL_UPDATE_GOLDENS=1 PYTHONPATH=build/python /usr/bin/python3 -m pytest -q \
        tests/python/test_pipeline_goldens.py

or `PYTHONPATH=build/python /usr/bin/python3 tests/python/test_pipeline_goldens.py --update`.
The inputs are made by tests/fixtures/pipeline_goldens/make_fixtures.py (committed).
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vayl

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "pipeline_goldens"
INPUTS = FIXTURES / "inputs"
GOLDENS = FIXTURES / "goldens"
READ_PARQUET = FIXTURES / "read_parquet.mjs"
INTEROP_DIR = Path(os.environ.get("VAYL_INTEROP_DIR", Path.home() / ".cache" / "vayl-interop"))
UPDATE = os.environ.get("VAYL_UPDATE_GOLDENS", "") not in ("", "0")
HASH_KEY = "golden-hash-key"


# --- configurations -------------------------------------------------------------------------

ORDER_COLUMNS = """\
        - {name: id, type: int64, nullable: false}
        - {name: customer, type: string}
        - {name: email, type: string}
        - {name: amount, type: decimal}
        - {name: ordered, type: date}
        - {name: ts, type: datetime}
        - {name: active, type: boolean}
        - {name: qty, type: int32}
"""


def config(*entities):
    return 'version: "1.0"\nreport: {path: reports}\nentities:\n' + "".join(entities)


def entity(name, source, columns=ORDER_COLUMNS, severity="reject", keys="primary_key: [id]",
           mode="overwrite", incremental=None, accepted_options=None, archive=False, pii=None):
    lines = [f"  - name: {name}"]
    if incremental:
        lines.append(f"    incremental_mode: {incremental}")
    lines.append(f"    source: {source}")
    lines.append("    sink:")
    lines.append(f"      write_mode: {mode}")
    options = f", options: {accepted_options}" if accepted_options else ""
    lines.append(f"      accepted: {{format: parquet, path: out/{name}{options}}}")
    lines.append(f"      rejected: {{format: csv, path: rejected/{name}}}")
    if archive:
        lines.append(f"      archive: {{path: archive/{name}}}")
    lines.append(f"    policy: {{severity: {severity}}}")
    lines.append("    schema:")
    if keys:
        lines.append(f"      {keys}")
    lines.append("      columns:")
    text = "\n".join(lines) + "\n" + columns
    if pii:
        text += "    pii:\n      columns:\n" + "".join(f"        - {p}\n" for p in pii)
    return text


CSV = '{format: csv, path: in/orders, options: {separator: ","}}'
HASHED = ['{name: email, strategy: hash, key: "${VAYL_GOLDEN_HASH_KEY}"}']

JSON_COLUMNS = """\
        - {name: id, type: int64, nullable: false}
        - {name: customer, type: string}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: ordered, source: meta.ordered, type: date}
        - {name: active, type: boolean}
        - {name: qty, type: int32}
"""
XML_COLUMNS = """\
        - {name: id, source: "@id", type: int64, nullable: false}
        - {name: customer, source: customer.name, type: string}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: ordered, type: date}
"""
XLSX_COLUMNS = """\
        - {name: id, type: int64, nullable: false}
        - {name: customer, type: string}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: ordered, type: date}
        - {name: qty, type: int64}
"""
FIXED_COLUMNS = """\
        - {name: id, type: int64, width: 6, nullable: false}
        - {name: customer, type: string, width: 18}
        - {name: amount, type: float64, width: 9}
        - {name: ordered, type: date, width: 10}
"""
AVRO_COLUMNS = """\
        - {name: id, type: int64, nullable: false}
        - {name: customer, type: string}
        - {name: email, type: string}
        - {name: amount, type: float64}
        - {name: ordered, type: date}
        - {name: qty, type: int32}
"""


PII_COLUMNS = ORDER_COLUMNS.replace("{name: qty, type: int32}", "{name: qty, type: string}")


class Case:
    def __init__(self, name, text, *runs):
        """runs: one dict per run, destination path (below the work directory) to the name of an
        input in INPUTS, copied before that run."""
        self.name, self.text, self.runs = name, text, runs

    def __repr__(self):
        return self.name


def one(dest, src):
    return {dest: src}


CASES = [
    # Every source format, severity reject, a primary key, hashed e-mail addresses.
    Case("csv", config(entity("orders", CSV, pii=HASHED)), one("in/orders/orders.csv", "orders.csv")),
    Case("csv_default_separator",
         config(entity("orders", "{format: csv, path: in/orders}", severity="warn")),
         one("in/orders/orders.csv", "orders_semicolon.csv")),
    Case("tsv", config(entity("orders", "{format: tsv, path: in/orders}", pii=HASHED)),
         one("in/orders/orders.tsv", "orders.tsv")),
    Case("json_array", config(entity("orders", "{format: json, path: in/orders}", columns=JSON_COLUMNS)),
         one("in/orders/orders.json", "orders.json")),
    Case("ndjson_archived",
         config(entity("orders", "{format: json, path: in/orders, options: {json_mode: ndjson}}",
                       columns=JSON_COLUMNS, incremental="archive", archive=True)),
         one("in/orders/orders.ndjson", "orders.ndjson")),
    Case("xml", config(entity("orders", "{format: xml, path: in/orders, options: {row_tag: order}}",
                              columns=XML_COLUMNS)),
         one("in/orders/orders.xml", "orders.xml")),
    Case("xlsx", config(entity("orders", "{format: xlsx, path: in/orders, options: {sheet: Orders, "
                               "header_row: 2}}", columns=XLSX_COLUMNS)),
         one("in/orders/orders.xlsx", "orders.xlsx")),
    Case("fixed_width", config(entity("orders", "{format: fixed, path: in/orders}",
                                      columns=FIXED_COLUMNS)),
         one("in/orders/orders.txt", "orders.txt")),
    Case("avro", config(entity("orders", "{format: avro, path: in/orders}", columns=AVRO_COLUMNS)),
         one("in/orders/orders.avro", "orders.avro")),
    Case("parquet", config(entity("orders", "{format: parquet, path: in/orders}", pii=HASHED)),
         one("in/orders/orders.parquet", "orders.parquet")),
    Case("orc", config(entity("orders", "{format: orc, path: in/orders}")),
         one("in/orders/orders.orc", "orders.orc")),

    # Severities: warn accepts rows with errors; abort stops at the first file with a rejected row
    # and keeps the previous run's output.
    Case("severity_warn", config(entity("orders", CSV, severity="warn")),
         one("in/orders/orders.csv", "orders.csv")),
    Case("severity_abort",
         config(entity("orders", CSV, severity="abort", incremental="file")),
         one("in/orders/a_good.csv", "good.csv"),
         {"in/orders/b_later.csv": "later.csv", "in/orders/c_abort.csv": "abort_mid.csv",
          "in/orders/d_never.csv": "part_c.csv"}),

    # Files unreadable part-way, among readable ones.
    Case("csv_broken_mid_file", config(entity("orders", CSV)),
         {"in/orders/a.csv": "good.csv", "in/orders/b.csv": "broken_quote.csv",
          "in/orders/c.csv": "part_c.csv"}),
    Case("ndjson_broken_mid_file",
         config(entity("orders", "{format: json, path: in/orders, options: {json_mode: ndjson}}",
                       columns=JSON_COLUMNS)),
         {"in/orders/a.ndjson": "orders.ndjson", "in/orders/b.ndjson": "broken_line.ndjson"}),
    Case("avro_broken_mid_file", config(entity("orders", "{format: avro, path: in/orders}",
                                               columns=AVRO_COLUMNS)),
         {"in/orders/a.avro": "broken_block.avro", "in/orders/b.avro": "orders.avro"}),
    Case("parquet_broken_mid_file", config(entity("orders", "{format: parquet, path: in/orders}")),
         {"in/orders/a.parquet": "broken_group.parquet", "in/orders/b.parquet": "orders.parquet"}),

    Case("json_xml_fixed_broken_mid_file", config(
        entity("json", "{format: json, path: in/json}", columns=JSON_COLUMNS),
        entity("xml", "{format: xml, path: in/xml, options: {row_tag: order}}", columns=XML_COLUMNS),
        entity("fixed", "{format: fixed, path: in/fixed}", columns=FIXED_COLUMNS)),
         {"in/json/a.json": "broken_value.json", "in/json/b.json": "orders.json",
          "in/xml/a.xml": "orders.xml", "in/xml/b.xml": "broken_tag.xml",
          "in/fixed/a.txt": "broken_line.txt", "in/fixed/b.txt": "orders.txt"}),

    # Keys repeated far apart within a file and across the files of a folder; a second key.
    Case("duplicate_keys",
         config(entity("orders", CSV, keys="primary_key: [id]\n      unique_keys: [[customer, qty]]"),
                entity("folder", '{format: csv, path: in/folder, options: {separator: ","}}')),
         {"in/orders/dups.csv": "dups.csv", "in/folder/a.csv": "part_a.csv",
          "in/folder/b.csv": "part_b.csv", "in/folder/c.csv": "part_c.csv"}),

    # Every PII strategy but tokenize, on accepted and rejected rows.
    Case("pii", config(entity("orders", CSV, columns=PII_COLUMNS, pii=[
        '{name: email, strategy: hash, key: "${VAYL_GOLDEN_HASH_KEY}"}',
        "{name: customer, strategy: mask, mask_pattern: \"{first2}***{last1}\"}",
        "{name: amount, strategy: nullify}",
        "{name: qty, strategy: redact, redact_value: \"[gone]\"}",
        "{name: ts, strategy: drop}"])),
         one("in/orders/orders.csv", "orders.csv")),

    # Write modes over two runs; the second overwrite replaces, the second append adds.
    Case("overwrite_twice", config(entity("orders", CSV)),
         one("in/orders/a.csv", "good.csv"), one("in/orders/a.csv", "later.csv")),
    Case("append_twice", config(entity("orders", CSV, mode="append", incremental="file")),
         one("in/orders/a.csv", "good.csv"), one("in/orders/b.csv", "later.csv")),

    # Part files rolled at a small size, over several inputs.
    Case("rolled_parts",
         config(entity("orders", CSV, accepted_options="{max_size_per_file: 6000, row_group_size: 64}")),
         {"in/orders/a.csv": "part_a.csv", "in/orders/b.csv": "part_b.csv",
          "in/orders/c.csv": "part_c.csv"}),
]


# --- the record of a run -------------------------------------------------------------------

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)")
SOURCE_HASH = re.compile(r"__src-[0-9a-f]{16}")  # archive names: a hash of the input's full path
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
MASKED_KEYS = re.compile(r"(^|_)(ms|duration|elapsed|seconds|secs)(_|$)|_at$|^ts_ms$")


class Masker:
    """Masks what changes from run to run: the work directory, times, durations, the path hashes
    of archived names and UUIDs (each distinct UUID numbered in order of first appearance, so that
    equal ones stay equal)."""

    def __init__(self, work):
        self.work = str(work)
        self.uuids = {}

    def text(self, s):
        s = s.replace(self.work, "<work>")
        s = TIME.sub("<time>", s)
        s = SOURCE_HASH.sub("__src-<hash>", s)
        return UUID.sub(lambda m: self.uuids.setdefault(m.group(0), f"<uuid-{len(self.uuids) + 1}>"), s)

    def value(self, v, key=""):
        if isinstance(v, dict):
            return {self.text(k): self.value(x, k) for k, x in v.items()}
        if isinstance(v, list):
            return [self.value(x, key) for x in v]
        if isinstance(v, (int, float)) and not isinstance(v, bool) and MASKED_KEYS.search(key):
            return "<masked>"
        if isinstance(v, str):
            return self.text(v)
        return v


def read_parquet(files):
    out = subprocess.run(["node", str(READ_PARQUET), *map(str, files)], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


def tree(work, masker, inputs):
    """Every file below work except the configuration: the inputs placed (`inputs`, relative
    paths) by digest, Parquet parts through DuckDB, JSON documents parsed and masked, other text
    as is, other binary files by digest. Copies of unreadable inputs kept under rejected/ are
    binary files too (DuckDB cannot read a damaged one)."""
    files = sorted(p for p in work.rglob("*") if p.is_file() and p.name != "vayl.yaml")
    parquet = read_parquet([p for p in files
                            if p.suffix == ".parquet" and str(p.relative_to(work)) not in inputs
                            and p.relative_to(work).parts[0] != "rejected"])
    # UUIDs of part names are numbered in the order of the parts' contents, not of their random names.
    names = sorted((json.dumps(parquet[str(p)]), str(p.relative_to(work))) for p in files
                   if str(p) in parquet)
    for _, name in names:
        masker.text(name)
    record = {}
    for p in files:
        rel = masker.text(str(p.relative_to(work)))
        data = p.read_bytes()
        if str(p) in parquet:
            record[rel] = parquet[str(p)]
        elif str(p.relative_to(work)) in inputs:
            record[rel] = "sha256:" + hashlib.sha256(data).hexdigest()
        elif p.suffix == ".json":
            record[rel] = masker.value(json.loads(data))
        else:
            try:
                # Split at "\n" only: a "\r" or a missing last line end stays visible.
                record[rel] = masker.text(data.decode("utf-8")).split("\n")
            except UnicodeDecodeError:
                record[rel] = "sha256:" + hashlib.sha256(data).hexdigest()
    return record


def run_case(case, work):
    work.mkdir()
    (work / "vayl.yaml").write_text(case.text)
    masker = Masker(work)
    events = []
    records = []
    placed = {dest for inputs in case.runs for dest in inputs}
    vayl.set_observer(events.append)
    try:
        for number, inputs in enumerate(case.runs, 1):
            for dest, src in inputs.items():
                target = work / dest
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(INPUTS / src, target)
            del events[:]
            try:
                outcome = vayl.run(str(work / "vayl.yaml"), run_id=f"golden-{number}")
                result = {"summary": outcome.summary, "entity_reports": outcome.entity_reports}
            except vayl.VaylError as err:
                result = {"error": [type(err).__name__, str(err)]}
            records.append({"result": masker.value(result), "events": masker.value(list(events)),
                            "files": tree(work, masker, placed)})
    finally:
        vayl.clear_observer()
    return records


def dump(value, indent="", in_list=False):
    """JSON with one line per row, per column and per line of a text file, to keep goldens short
    and their diffs readable: a list of scalars inside a list is written on one line."""
    inner = indent + " "
    if isinstance(value, dict) and value:
        items = [f"{inner}{json.dumps(k, ensure_ascii=False)}: {dump(v, inner)}" for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    if isinstance(value, list) and value and not (in_list and not any(isinstance(v, (dict, list)) for v in value)):
        return "[\n" + ",\n".join(inner + dump(v, inner, True) for v in value) + "\n" + indent + "]"
    return json.dumps(value, ensure_ascii=False)


def duckdb_installed():
    return shutil.which("node") is not None and (INTEROP_DIR / "node_modules" / "@duckdb").is_dir()


@pytest.mark.parametrize("morsel_bytes", [None, "256"], ids=["default", "tiny_morsels"])
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_pipeline_matches_golden(case, morsel_bytes, tmp_path, monkeypatch):
    if not duckdb_installed():
        pytest.skip("DuckDB (tests/interop/setup) is not installed")
    monkeypatch.setenv("VAYL_GOLDEN_HASH_KEY", HASH_KEY)
    monkeypatch.delenv("VAYL_PERF_PHASE_TIMINGS", raising=False)
    if morsel_bytes is None:
        monkeypatch.delenv("VAYL_MORSEL_BYTES", raising=False)
        monkeypatch.delenv("VAYL_UNIQUE_MEMORY_BYTES", raising=False)
        monkeypatch.delenv("VAYL_REJECTED_MEMORY_BYTES", raising=False)
    else:
        monkeypatch.setenv("VAYL_MORSEL_BYTES", morsel_bytes)
        monkeypatch.setenv("VAYL_UNIQUE_MEMORY_BYTES", "1")
        monkeypatch.setenv("VAYL_REJECTED_MEMORY_BYTES", "1")
    got = run_case(case, tmp_path / "work")
    golden = GOLDENS / f"{case.name}.json"
    if UPDATE and morsel_bytes is None:
        GOLDENS.mkdir(exist_ok=True)
        golden.write_text(dump(got) + "\n")
    want = json.loads(golden.read_text())
    assert len(got) == len(want)
    for number, (g, w) in enumerate(zip(got, want), 1):
        for part in ("result", "events", "files"):
            if g[part] != w[part]:
                pytest.fail(f"run {number}: {part} differ from {golden.name}; "
                            + "; ".join(differences(g[part], w[part], part)[:5]))


def differences(got, want, path):
    """Where two records differ, as paths with both values (got != golden)."""
    if isinstance(got, dict) and isinstance(want, dict):
        out = [f"{path}/{k}: only in {'got' if k in got else 'golden'}" for k in got.keys() ^ want.keys()]
        for k in got.keys() & want.keys():
            out += differences(got[k], want[k], f"{path}/{k}")
        return out
    if isinstance(got, list) and isinstance(want, list):
        out = [f"{path}: {len(got)} items, golden {len(want)}"] if len(got) != len(want) else []
        for i, (a, b) in enumerate(zip(got, want)):
            out += differences(a, b, f"{path}[{i}]")
        return out
    return [] if got == want else [f"{path}: {json.dumps(got, ensure_ascii=False)[:300]} != "
                                   f"{json.dumps(want, ensure_ascii=False)[:300]}"]


if __name__ == "__main__":
    if "--update" in sys.argv:
        os.environ["VAYL_UPDATE_GOLDENS"] = "1"
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", __file__]))

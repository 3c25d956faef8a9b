"""The kept rejected rows of an input spilled to a scratch file past VAYL_REJECTED_MEMORY_BYTES:
the rejected CSV and errors files are byte for byte those of rows kept in memory, for a table of
budgets x cast modes x severities over several inputs with failed casts in early and late
slices; a spill that cannot be written is the entity's run error naming the file."""
import csv
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vayl

ROWS_A = 150_000  # more rejected rows than one rendered slice (65,536)


def make_inputs(folder):
    """a.csv: every other row of the first 140,000 lacks its id, and from row 140,000 every
    seventh row has an amount that is no number (a failed cast in the last slice only). b.csv: a
    failed cast of qty in its first rows, missing ids later. c.csv: no failing row."""
    folder.mkdir(parents=True)
    rejected = {}

    def write(name, rows, failing):
        with open(folder / name, "w", newline="") as f:
            f.write("id,name,amount,qty\n")
            for row in rows:
                f.write(",".join(row) + "\n")
        rejected[name] = failing

    a, a_bad = [], []
    for i in range(ROWS_A):
        missing = i < 140_000 and i % 2 == 0
        bad_amount = i >= 140_000 and i % 7 == 0
        a.append(["" if missing else str(i), f"n{i}", "x" + str(i) if bad_amount else f"{i}.5", str(i % 100)])
        a_bad.append((i, missing, bad_amount, False))
    write("a.csv", a, a_bad)
    b, b_bad = [], []
    for i in range(5_000):
        bad_qty = i < 50 and i % 5 == 0
        missing = i > 4_000 and i % 3 == 0
        b.append(["" if missing else str(i), f"m{i}", f"{i}.25", "q" if bad_qty else str(i)])
        b_bad.append((i, missing, False, bad_qty))
    write("b.csv", b, b_bad)
    write("c.csv", [[str(i), f"k{i}", "1.0", "1"] for i in range(1_000)], [])
    return rejected


def config(cast_mode, severity):
    return textwrap.dedent(f"""\
        version: "1.0"
        report: {{path: reports}}
        entities:
          - name: things
            source: {{format: csv, path: in, cast_mode: {cast_mode}, options: {{separator: ","}}}}
            sink:
              write_mode: overwrite
              accepted: {{format: parquet, path: out}}
              rejected: {{format: csv, path: rejected}}
            policy: {{severity: {severity}}}
            schema:
              columns:
                - {{name: id, type: int64, nullable: false}}
                - {{name: name, type: string}}
                - {{name: amount, type: float64}}
                - {{name: qty, type: int32}}
        """)


def run(work, cast_mode, severity, budget, monkeypatch):
    monkeypatch.setenv("VAYL_MORSEL_BYTES", "65536")
    if budget is None:
        monkeypatch.delenv("VAYL_REJECTED_MEMORY_BYTES", raising=False)
    else:
        monkeypatch.setenv("VAYL_REJECTED_MEMORY_BYTES", budget)
    (work / "vayl.yaml").write_text(config(cast_mode, severity))
    outcome = vayl.run(str(work / "vayl.yaml"))
    files = {p.name: p.read_bytes() for p in sorted((work / "rejected").glob("*"))}
    counts = [(f["input_file"].rsplit("/", 1)[-1], f["status"], f["row_count"], f["accepted_count"],
               f["rejected_count"]) for f in outcome.entity_reports[0]["files"]]
    return files, counts


@pytest.mark.parametrize("severity", ["reject", "warn"])
@pytest.mark.parametrize("cast_mode", ["strict", "coerce"])
def test_spilled_rejected_rows_render_as_in_memory(cast_mode, severity, tmp_path, monkeypatch):
    inputs = make_inputs(tmp_path / "inputs")
    results = {}
    for budget in [None, "1", "300000"]:
        work = tmp_path / f"work-{budget}"
        work.mkdir()
        os.symlink(tmp_path / "inputs", work / "in")
        results[budget] = run(work, cast_mode, severity, budget, monkeypatch)
    files, counts = results[None]
    for budget in ["1", "300000"]:
        assert results[budget][1] == counts, budget
        # Part files after the first have fresh names: compared by their contents.
        assert sorted(results[budget][0].values()) == sorted(files.values()), budget
        if severity == "warn":
            assert results[budget][0] == files, budget

    # The reference itself: the rows each input rejects, with their texts and errors.
    strict = cast_mode == "strict"
    expected = {name: [r for r in rows if r[1] or (strict and (r[2] or r[3]))] for name, rows in inputs.items()}
    if severity == "warn":
        errors = {name: json.loads(body) for name, body in files.items()}
        for name, rows in expected.items():
            stem = name[:-4]
            got = errors.get(f"{stem}_reject_errors.json", [])
            assert [e["row_index"] for e in got] == [r[0] for r in rows], name
        return
    parts = [list(csv.DictReader(body.decode().splitlines())) for body in files.values()]
    by_first_name = {p[0]["name"][0]: p for p in parts}
    for name, rows in expected.items():
        if not rows:
            continue
        part = by_first_name[{"a.csv": "n", "b.csv": "m"}[name]]
        assert [int(r["__vayl_row_index"]) for r in part] == [r[0] for r in rows], name
        for got, (i, missing, bad_amount, bad_qty) in zip(part, rows):
            rules = [e["rule"] for e in json.loads(got["__vayl_errors"])]
            assert ("not_null" in rules) == missing, (name, i)
            if bad_amount and strict:
                # The failing text is kept, and the column is text in every slice of the input.
                assert got["amount"] == f"x{i}", (name, i)
            if bad_qty and strict:
                assert got["qty"] == "q", (name, i)
    # A value that cast well shows its text form in the text column of a.csv's first slice.
    assert by_first_name["n"][0]["amount"] == "0.5"


# Caps the file size (RLIMIT_FSIZE; Python ignores SIGXFSZ, so a write past it fails with EFBIG)
# and runs the configuration.
CHILD = textwrap.dedent("""\
    import json, resource, sys
    import vayl
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
    try:
        vayl.run(sys.argv[1])
        print(json.dumps({"ok": True}))
    except vayl.VaylError as err:
        print(json.dumps({"type": type(err).__name__, "message": str(err)}))
    """)


@pytest.mark.skipif(sys.platform == "win32", reason="RLIMIT_FSIZE is POSIX")
def test_failed_spill_is_the_entity_run_error_naming_the_file(tmp_path):
    (tmp_path / "in").mkdir()
    # Every row fails (no id), so the accepted output stays small and the spill is the first write
    # past the limit.
    with open(tmp_path / "in" / "a.csv", "w") as f:
        f.write("id,name,amount,qty\n")
        for i in range(40_000):
            f.write(f",{'n' * 40}{i},{i}.5,{i % 100}\n")
    (tmp_path / "vayl.yaml").write_text(config("strict", "reject"))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, VAYL_REJECTED_MEMORY_BYTES="1", TMPDIR=str(scratch))
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "vayl.yaml"), "200000"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result.get("type") == "VaylRunError", result
    assert result["message"].startswith("rejected rows spill failed: failed to write " +
                                        str(scratch / "vayl-rejected-")), result
    assert result["message"].endswith(": File too large"), result
    assert list(scratch.iterdir()) == [], "the scratch file was left behind"

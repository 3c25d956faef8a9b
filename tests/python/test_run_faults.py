"""Faults that must end as data or as a clean run error, never as a failed run of the others or
a dead process: a columnar input damaged past its footer, and a run out of memory."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vayl

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"


def damaged_orc():
    """codec_zstd.orc with a stretch of its stripe data overwritten: the tail still reads."""
    data = bytearray((FIXTURES / "orc" / "codec_zstd.orc").read_bytes())
    data[len(data) // 4:len(data) // 2] = b"\xff" * (len(data) // 2 - len(data) // 4)
    return bytes(data)


COLUMNS = {
    "parquet": "id customer email amount ordered ts active qty",
    "orc": "id i8 i16 i32 i64 f32 f64 s bin d ts dec dec38 arr m t",
}
FORMATS = {
    # format: (damaged input, good input, its rows, the damaged input's message start)
    "parquet": ((FIXTURES / "pipeline_goldens" / "inputs" / "broken_group.parquet").read_bytes(),
                (FIXTURES / "pipeline_goldens" / "inputs" / "orders.parquet").read_bytes(), 240,
                "parquet read failed: "),
    "orc": (damaged_orc(), (FIXTURES / "orc" / "codec_zstd.orc").read_bytes(), 300, "orc read failed: "),
}


def columnar_config(fmt, severity):
    return textwrap.dedent(f"""\
        version: "1.0"
        report: {{path: reports}}
        entities:
          - name: things
            source: {{format: {fmt}, path: in}}
            sink:
              write_mode: overwrite
              accepted: {{format: parquet, path: out}}
              rejected: {{format: csv, path: rejected}}
            policy: {{severity: {severity}}}
            schema:
              columns:
        """) + "".join(f"        - {{name: {c}, type: string}}\n" for c in COLUMNS[fmt].split())


@pytest.mark.parametrize("morsel_bytes", [None, "256"], ids=["default", "tiny_morsels"])
@pytest.mark.parametrize("fmt,severity,status", [
    ("parquet", "reject", "rejected"), ("orc", "reject", "rejected"), ("orc", "abort", "aborted")])
def test_damaged_columnar_input_is_unreadable_and_the_others_go_on(fmt, severity, status, morsel_bytes,
                                                                   tmp_path, monkeypatch):
    if morsel_bytes is None:
        monkeypatch.delenv("VAYL_MORSEL_BYTES", raising=False)
    else:
        monkeypatch.setenv("VAYL_MORSEL_BYTES", morsel_bytes)
    damaged, good, rows, message = FORMATS[fmt]
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / f"a.{fmt}").write_bytes(damaged)
    (tmp_path / "in" / f"b.{fmt}").write_bytes(good)
    (tmp_path / "vayl.yaml").write_text(columnar_config(fmt, severity))
    outcome = vayl.run(str(tmp_path / "vayl.yaml"))
    files = outcome.entity_reports[0]["files"]
    first = files[0]
    assert (first["input_file"].endswith(f"/a.{fmt}"), first["status"], first["row_count"]) == (True, status, 0)
    error = first["mismatch"]["error"]
    assert error["rule"] == f"{fmt}_read_error"
    assert error["message"].startswith(f"entity.name=things {message}"), error["message"]
    # The unreadable input is copied to the rejected target as it was.
    assert (tmp_path / "rejected" / f"a.{fmt}").read_bytes() == damaged
    if severity == "abort":
        # The entity stops at the aborted input: nothing of it or after it is written.
        assert outcome.summary["run"]["status"] == "aborted"
        assert not list((tmp_path / "out").glob("*.parquet"))
    else:
        assert (files[1]["status"], files[1]["accepted_count"]) == ("success", rows)
        assert outcome.summary["results"]["accepted_total"] == rows


# --- out of memory -------------------------------------------------------------------------

# Bounds its private writable memory (RLIMIT_DATA) at what it holds after the import plus
# sys.argv[2] bytes, then runs the configuration.
CHILD = textwrap.dedent("""\
    import json, re, resource, sys
    import vayl
    held = int(re.search(r"VmData:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
    limit = held + int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.RLIM_INFINITY))
    try:
        vayl.run(sys.argv[1])
        print(json.dumps({"ok": True}))
    except vayl.VaylError as err:
        print(json.dumps({"type": type(err).__name__, "message": str(err),
                          "is_run_error": isinstance(err, vayl.VaylRunError)}))
    """)


def outside_inputs(work):
    """Every file and directory below `work` but the inputs, with the contents of the files."""
    return {str(p.relative_to(work)): p.read_bytes() if p.is_file() else None
            for p in work.rglob("*") if p.relative_to(work).parts[0] != "in"}


def write_rows(path, first, count):
    with open(path, "w") as f:
        f.write("id,name,note\n")
        for i in range(first, first + count):
            f.write(f"{i},name {i % 1000},a note about row {i} that takes some room\n")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_out_of_memory_fails_the_run_cleanly_and_keeps_the_output(threads, tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "vayl.yaml").write_text(textwrap.dedent("""\
        version: "1.0"
        report: {path: reports}
        entities:
          - name: big
            source: {format: csv, path: in, options: {separator: ","}}
            sink:
              write_mode: overwrite
              accepted: {format: parquet, path: out}
              rejected: {format: csv, path: rejected}
            policy: {severity: reject}
            schema:
              primary_key: [id]
              columns:
                - {name: id, type: int64, nullable: false}
                - {name: name, type: string}
                - {name: note, type: string}
        """))
    write_rows(tmp_path / "in" / "a.csv", 0, 1000)
    vayl.run(str(tmp_path / "vayl.yaml"))
    child = tmp_path / "child.py"
    child.write_text(CHILD)
    before = outside_inputs(tmp_path)
    assert any(name.startswith("out/") for name in before)
    # Then an input far larger than the memory the child may take beyond what it has at the start.
    write_rows(tmp_path / "in" / "a.csv", 0, 3_000_000)
    env = dict(os.environ, VAYL_MAX_THREADS=threads)
    limit = 96 << 20
    out = subprocess.run([sys.executable, str(child), str(tmp_path / "vayl.yaml"), str(limit)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got == {"type": "VaylRunError", "message": "entity.name=big ran out of memory",
                   "is_run_error": True}, out.stderr[-3000:]
    # Nothing of the failed run is in place or left staged anywhere: not in the output, not beside it.
    assert outside_inputs(tmp_path) == before

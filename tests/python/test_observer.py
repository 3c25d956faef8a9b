"""The observer bridge: every event as a dict, in order, on the calling thread; and the
interpreter lock released while a run is in progress.

The observer slot is process-wide and set once, so the behaviour before and without a
registration is checked in fresh interpreters."""
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import vayl

KEYS = {
    "log": ["event", "run_id", "log_level", "code", "message", "entity", "input", "ts_ms"],
    "run_started": ["event", "run_id", "config", "report_base", "ts_ms"],
    "entity_started": ["event", "run_id", "name", "ts_ms"],
    "file_started": ["event", "run_id", "entity", "input", "ts_ms"],
    "file_finished": ["event", "run_id", "entity", "input", "status", "rows", "accepted",
                      "rejected", "elapsed_ms", "ts_ms"],
    "entity_finished": ["event", "run_id", "name", "status", "files", "files_skipped", "rows",
                        "accepted", "rejected", "warnings", "errors", "ts_ms"],
    "run_finished": ["event", "run_id", "status", "exit_code", "files", "files_skipped", "rows",
                     "accepted", "rejected", "warnings", "errors", "summary_uri", "report_base",
                     "entity_report_uris", "ts_ms"],
}

# A configuration whose validation warns (an archive without incremental_mode).
WARNING_CONFIG = """\
version: "1.0"
entities:
  - name: a
    source: {format: csv, path: in/a.csv}
    sink:
      accepted: {format: parquet, path: out/a}
      archive: {path: archive/a}
    policy: {severity: warn}
    schema:
      columns: [{name: id, type: int64}]
"""


def fresh_interpreter(code, tmp_path):
    (tmp_path / "vayl.yaml").write_text(WARNING_CONFIG)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out


def test_every_event_in_order_with_its_keys(quickstart):
    events, threads = [], []

    def observe(event):
        events.append(event)
        threads.append(threading.get_ident())

    assert vayl.set_observer(observe) is True
    try:
        outcome = vayl.run(quickstart, run_id="observed")
    finally:
        vayl.clear_observer()
    progress = [e for e in events if e["event"] != "log"]
    assert [(e["event"], e.get("name") or e.get("entity")) for e in progress] == [
        ("run_started", None),
        ("entity_started", "customers"), ("file_started", "customers"),
        ("file_finished", "customers"), ("entity_finished", "customers"),
        ("entity_started", "orders"), ("file_started", "orders"),
        ("file_finished", "orders"), ("entity_finished", "orders"),
        ("run_finished", None)]
    for e in events:
        assert list(e) == KEYS[e["event"]], e
        assert e["run_id"] == "observed"
    assert [e["ts_ms"] for e in events] == sorted(e["ts_ms"] for e in events)
    assert set(threads) == {threading.get_ident()}
    finished = progress[-1]
    assert (finished["status"], finished["exit_code"], finished["rows"], finished["accepted"],
            finished["rejected"]) == ("rejected", 0, 13, 7, 6)
    assert set(finished["entity_report_uris"]) == {"customers", "orders"}
    assert finished["report_base"] == outcome.report_base_path
    assert [(e["status"], e["rows"], e["accepted"], e["rejected"])
            for e in progress if e["event"] == "file_finished"] == [
        ("rejected", 7, 4, 3), ("rejected", 6, 3, 3)]


def test_raising_callback_does_not_break_the_run(quickstart):
    calls = []

    def observe(event):
        calls.append(event["event"])
        raise RuntimeError("observer failure")

    vayl.set_observer(observe)
    try:
        outcome = vayl.run(quickstart)
    finally:
        vayl.clear_observer()
    assert outcome.summary["run"]["status"] == "rejected"
    assert calls[0] == "run_started" and calls[-1] == "run_finished"
    assert calls.count("file_finished") == 2


def test_callback_may_replace_itself(quickstart):
    first, second = [], []

    def g(event):
        second.append(event["event"])

    def f(event):
        first.append(event["event"])
        vayl.set_observer(g)  # applies from the next event

    vayl.set_observer(f)
    try:
        vayl.run(quickstart)
    finally:
        vayl.clear_observer()
    assert first == ["run_started"] and second[-1] == "run_finished"


def test_set_observer_refuses_non_callables():
    with pytest.raises(TypeError) as err:
        vayl.set_observer(42)
    assert str(err.value) == "observer callback must be callable"


def test_default_printing_until_the_first_registration(tmp_path):
    # A refused registration and a clear before any registration keep the default: validation
    # warnings are printed to standard error.
    out = fresh_interpreter("""
        import vayl
        try:
            vayl.set_observer(42)
        except TypeError:
            pass
        assert vayl.clear_observer() is None
        vayl.validate("vayl.yaml")
    """, tmp_path)
    assert out.stderr.startswith("warn: entity.name=a sink.archive without incremental_mode")
    assert out.stdout == ""


def test_after_clear_nothing_is_delivered_or_printed(tmp_path):
    out = fresh_interpreter("""
        import vayl
        got_f, got_g = [], []
        vayl.set_observer(got_f.append)
        vayl.set_observer(got_g.append)
        vayl.validate("vayl.yaml")
        assert got_f == [] and [e["log_level"] for e in got_g] == ["warn"], (got_f, got_g)
        assert got_g[0]["run_id"] == "validate"
        vayl.clear_observer()
        vayl.validate("vayl.yaml")
        assert len(got_g) == 1
    """, tmp_path)
    assert out.stderr == "" and out.stdout == ""


def test_other_threads_run_while_a_run_is_in_progress(quickstart):
    # A Python thread counts while run() works on a larger input with no observer set. Were the
    # interpreter lock held by the run, the thread could not count at all between the run's start
    # and its end; it must have counted in the middle of the run.
    work = Path(quickstart).parent
    with open(work / "landing" / "customers.csv", "w") as f:
        f.write("customer_id,name,email,signup_date\n")
        for i in range(300000):
            f.write(f"{i},name {i},user{i}@example.com,2024-01-{1 + i % 28:02d}\n")
    ticks, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.monotonic()
        outcome = vayl.run(quickstart)
        end = time.monotonic()
    finally:
        stop.set()
        counter.join()
    assert outcome.summary["entities"][0]["results"]["accepted_total"] == 300000
    middle = (start + (end - start) * 0.25, end - (end - start) * 0.25)
    assert any(middle[0] < t < middle[1] for t in ticks)

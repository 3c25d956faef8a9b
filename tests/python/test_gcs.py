"""run(), inspect_entity_state() and reset_entity_state() on entities whose storages are GCS
buckets of the fake in tests/servers (TLS with a test CA; RS256 assertions and bearer tokens
checked on every request)."""
import json
import sys
from pathlib import Path

import pytest

import vayl
from conftest import CLOUD_ENTITIES, LEDGER_ENTITY, check_ledger_appends

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers"))
pytest.importorskip("cryptography")
from gcs_fake import GcsFake  # noqa: E402

CONFIG = """version: "1.0"
storages:
  default: lake
  definitions:
    - {name: lake, type: gcs, bucket: lake}
report:
  path: gs://lake/reports
""" + CLOUD_ENTITIES


@pytest.fixture
def gcs(tmp_path, monkeypatch):
    d = tmp_path / "fake"
    d.mkdir()
    with GcsFake(d) as server:
        for name in ("GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_APPLICATION_CREDENTIALS_JSON", "GCE_METADATA_HOST"):
            monkeypatch.delenv(name, raising=False)
        for name, value in server.environment().items():
            monkeypatch.setenv(name, value)
        yield server


def test_a_whole_run_on_gcs_with_state_archive_and_reports(gcs, write_config):
    gcs.put("lake", "in/orders/a.csv", "id\n1\n2\n")
    gcs.put("lake", "in/orders/b.csv", "id\n3\nx\n")
    gcs.put("lake", "in/events/e.ndjson", '{"n": 1}\n{"n": 2}\n')
    config = write_config(CONFIG)

    first = vayl.run(config, run_id="one")
    assert first.summary["run"]["status"] == "rejected"
    assert first.summary["results"]["accepted_total"] == 5
    objects = gcs.objects()
    assert sum(k.startswith("lake/out/orders/part-") for k in objects) == 1
    assert sum(k.startswith("lake/rejected/orders/") for k in objects) >= 1
    # The processed events input was moved to the archive.
    assert "lake/in/events/e.ndjson" not in objects
    assert sum(k.startswith("lake/archive/events/") for k in objects) == 1
    assert "lake/reports/run_one/run.summary.json" in objects
    summary = json.loads(objects["lake/reports/run_one/run.summary.json"])
    assert summary["run"]["run_id"] == "one"
    part = next(v for k, v in objects.items() if k.startswith("lake/out/orders/part-"))
    assert part[:4] == b"PAR1" and part[-4:] == b"PAR1"


def test_state_on_gcs_inspected_and_reset(gcs, write_config):
    gcs.put("lake", "in/orders/a.csv", "id\n1\n2\n")
    config = write_config(CONFIG)
    assert vayl.run(config, entities=["orders"], run_id="one").summary["results"]["accepted_total"] == 2
    info = vayl.inspect_entity_state(config, "orders")
    assert info["path_uri"] == "gs://lake/in/orders/.vayl/state/orders/state.json"
    assert sorted(info["state"]["files"]) == ["gs://lake/in/orders/a.csv"]
    stored = gcs.objects()["lake/in/orders/.vayl/state/orders/state.json"]
    assert json.loads(stored) == info["state"]
    # Nothing new is read again; after a reset it is.
    second = vayl.run(config, entities=["orders"], run_id="two")
    assert [f["status"] for f in second.entity_reports[0]["files"]] == ["skipped"]
    assert vayl.reset_entity_state(config, "orders") is True
    assert vayl.inspect_entity_state(config, "orders")["state"] is None
    assert vayl.run(config, entities=["orders"], run_id="three").summary["results"]["accepted_total"] == 2


def test_refused_credentials_are_a_storage_error_without_the_key(gcs, write_config, monkeypatch):
    gcs.put("lake", "in/orders/a.csv", "id\n1\n")
    doc = json.loads(gcs.credentials_json())
    doc["token_uri"] = gcs.endpoint + "/wrong"
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS_JSON", json.dumps(doc))
    config = write_config(CONFIG)
    with pytest.raises(vayl.VaylStorageError) as err:
        vayl.run(config, entities=["orders"])
    assert str(err.value).startswith("gcs list objects failed for bucket lake: ")
    assert "PRIVATE KEY" not in repr(err.value)
    assert doc["private_key"][40:80] not in repr(err.value)


LEDGER_CONFIG = """version: "1.0"
storages:
  default: lake
  definitions:
    - {name: lake, type: gcs, bucket: lake}
""" + LEDGER_ENTITY


@pytest.mark.parametrize("fmt", ["delta", "iceberg"])
def test_tables_on_gcs_read_back_by_chdb(gcs, write_config, tmp_path, fmt):
    config = write_config(LEDGER_CONFIG.replace("FORMAT", fmt))
    check_ledger_appends(fmt, config, lambda key, text: gcs.put("lake", key, text), gcs.objects,
                         "gs://lake/tables/ledger", tmp_path)

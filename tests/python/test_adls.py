"""run(), inspect_entity_state() and reset_entity_state() on entities whose storages are ADLS
containers of azurite (TLS with a test CA, production-style host names, bearer tokens of a
service principal from the token fake in tests/servers)."""
import json
import sys
from pathlib import Path

import pytest

import vayl
from conftest import CLOUD_ENTITIES, LEDGER_ENTITY, check_ledger_appends

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers"))
from azurite import Azurite, azurite_program  # noqa: E402

pytestmark = pytest.mark.skipif(azurite_program() is None, reason="azurite is not installed")

CONFIG = """version: "1.0"
storages:
  default: lake
  definitions:
    - {name: lake, type: adls, account: vayltest, container: lake}
report:
  path: abfss://lake@vayltest.dfs.core.windows.net/reports
""" + CLOUD_ENTITIES


@pytest.fixture
def adls(tmp_path, monkeypatch):
    d = tmp_path / "azurite"
    d.mkdir()
    with Azurite(d) as server:
        for name in ("AZURE_FEDERATED_TOKEN_FILE", "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN"):
            monkeypatch.delenv(name, raising=False)
        for name, value in server.environment().items():
            monkeypatch.setenv(name, value)
        server.create_container("lake")
        yield server


def test_a_whole_run_on_adls_with_state_archive_and_reports(adls, write_config):
    adls.put("lake", "in/orders/a.csv", "id\n1\n2\n")
    adls.put("lake", "in/orders/b.csv", "id\n3\nx\n")
    # A sibling folder that shares the prefix's name is no input.
    adls.put("lake", "in/orders_old/z.csv", "id\n9\n")
    adls.put("lake", "in/events/e.ndjson", '{"n": 1}\n{"n": 2}\n')
    config = write_config(CONFIG)

    first = vayl.run(config, run_id="one")
    assert first.summary["run"]["status"] == "rejected"
    assert first.summary["results"]["accepted_total"] == 5
    names = adls.names("lake")
    assert sum(n.startswith("out/orders/part-") for n in names) == 1
    assert "in/events/e.ndjson" not in names
    assert sum(n.startswith("archive/events/") for n in names) == 1
    summary = json.loads(adls.get("lake", "reports/run_one/run.summary.json"))
    assert summary["run"]["run_id"] == "one"
    part = adls.get("lake", next(n for n in names if n.startswith("out/orders/part-")))
    assert part[:4] == b"PAR1" and part[-4:] == b"PAR1"


def test_state_on_adls_inspected_and_reset(adls, write_config):
    adls.put("lake", "in/orders/a.csv", "id\n1\n2\n")
    config = write_config(CONFIG)
    assert vayl.run(config, entities=["orders"], run_id="one").summary["results"]["accepted_total"] == 2
    info = vayl.inspect_entity_state(config, "orders")
    assert info["path_uri"] == "abfs://lake@vayltest.dfs.core.windows.net/in/orders/.vayl/state/orders/state.json"
    assert sorted(info["state"]["files"]) == ["abfs://lake@vayltest.dfs.core.windows.net/in/orders/a.csv"]
    assert json.loads(adls.get("lake", "in/orders/.vayl/state/orders/state.json")) == info["state"]
    second = vayl.run(config, entities=["orders"], run_id="two")
    assert [f["status"] for f in second.entity_reports[0]["files"]] == ["skipped"]
    assert vayl.reset_entity_state(config, "orders") is True
    assert vayl.inspect_entity_state(config, "orders")["state"] is None
    assert vayl.run(config, entities=["orders"], run_id="three").summary["results"]["accepted_total"] == 2


def test_a_refused_secret_is_a_storage_error_without_the_secret(adls, write_config, monkeypatch):
    adls.put("lake", "in/orders/a.csv", "id\n1\n")
    monkeypatch.setenv("AZURE_CLIENT_SECRET", "not-the-secret")
    config = write_config(CONFIG)
    with pytest.raises(vayl.VaylStorageError) as err:
        vayl.run(config, entities=["orders"])
    assert str(err.value).startswith("adls list failed: ")
    assert "not-the-secret" not in repr(err.value)


LEDGER_CONFIG = """version: "1.0"
storages:
  default: lake
  definitions:
    - {name: lake, type: adls, account: vayltest, container: lake}
""" + LEDGER_ENTITY


@pytest.mark.parametrize("fmt", ["delta", "iceberg"])
def test_tables_on_adls_read_back_by_chdb(adls, write_config, tmp_path, fmt):
    config = write_config(LEDGER_CONFIG.replace("FORMAT", fmt))
    check_ledger_appends(fmt, config, lambda key, text: adls.put("lake", key, text), lambda: {"lake/" + n: adls.get("lake", n) for n in adls.names("lake")},
                         "abfss://lake@vayltest.dfs.core.windows.net/tables/ledger", tmp_path)

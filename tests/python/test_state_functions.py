"""inspect_entity_state and reset_entity_state on local state files."""
import json
from pathlib import Path

import pytest

import vayl

STATE = {
    "schema": "vayl.state.file-ingest.v2",
    "entity": "orders",
    "updated_at": None,
    "files": {
        "local://b.csv": {"processed_at": "2024-06-01T10:00:00Z", "size": 10, "mtime": None},
        "local://a.csv": {"processed_at": "2024-06-01T09:00:00Z", "size": None, "mtime": "m"},
    },
    "claims": {
        "local://c.csv": {"run_id": "r", "acquired_at": "2024-06-01T10:00:00Z",
                          "expires_at": "2024-06-01T10:10:00Z", "size": 3, "mtime": None},
    },
}


def test_inspect_and_reset(quickstart):
    info = vayl.inspect_entity_state(quickstart, "orders")
    assert list(info) == ["entity_name", "incremental_mode", "path_uri", "path_local", "state"]
    work = Path(quickstart).parent
    local = Path(info["path_local"])
    assert local == work / "landing/.vayl/state/orders/state.json"
    assert info["path_uri"].startswith("local://") and info["path_uri"].endswith(
        "landing/.vayl/state/orders/state.json")
    assert (info["entity_name"], info["incremental_mode"], info["state"]) == (
        "orders", "archive", None)
    assert vayl.reset_entity_state(quickstart, "orders") is False

    local.parent.mkdir(parents=True)
    local.write_text(json.dumps(STATE))
    state = vayl.inspect_entity_state(quickstart, "orders")["state"]
    assert state == STATE
    assert list(state) == ["schema", "entity", "updated_at", "files", "claims"]
    assert list(state["files"]) == ["local://a.csv", "local://b.csv"]  # ascending keys
    assert list(state["files"]["local://a.csv"]) == ["processed_at", "size", "mtime"]

    local.write_text(json.dumps(dict(STATE, files={}, claims={})))
    state = vayl.inspect_entity_state(quickstart, "orders")["state"]
    assert state["files"] == {} and state["claims"] == {} and state["updated_at"] is None

    assert vayl.reset_entity_state(quickstart, "orders") is True
    assert not local.exists()
    assert vayl.reset_entity_state(quickstart, "orders") is False


def test_state_errors(quickstart):
    for fn in (vayl.inspect_entity_state, vayl.reset_entity_state):
        with pytest.raises(vayl.VaylConfigError) as err:
            fn(quickstart, "nope")
        assert str(err.value) == "entity not found: nope"
    # A state path that cannot be removed: the system's own error, as VaylIoError.
    local = Path(vayl.inspect_entity_state(quickstart, "customers")["path_local"])
    (local / "inside").mkdir(parents=True)
    with pytest.raises(vayl.VaylIoError) as err:
        vayl.reset_entity_state(quickstart, "customers")
    assert str(err.value) in ("Directory not empty", "Is a directory")


def test_state_argument_rules(quickstart):
    with pytest.raises(TypeError) as err:
        vayl.inspect_entity_state(quickstart, None)
    assert str(err.value) == "'None' is not an instance of 'str'"
    with pytest.raises(TypeError) as err:
        vayl.reset_entity_state(entity_name="a", config_path=Path(quickstart))
    assert str(err.value) == "'PosixPath' object is not an instance of 'str'"

"""run() on an entity whose Iceberg table is kept by a REST catalog: the fake of tests/servers
(TLS with a test CA, bearer tokens or OAuth2 client credentials checked, commit requirements
enforced, requests recorded) holds the metadata, the table's files lie in a bucket of moto's S3,
and chdb reads every table the runs leave."""
import json
import os
import sys
import uuid
from pathlib import Path

import pytest

import vayl
from conftest import iceberg_rows_fetched, needs_run
from test_delta_sink import has_chdb

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "servers"))
from iceberg_rest_fake import IcebergRestFake  # noqa: E402
from moto_s3 import MotoS3, moto_python  # noqa: E402

pytestmark = [needs_run, pytest.mark.skipif(moto_python() is None, reason="no interpreter with moto and boto3")]

CONFIG = """version: "1.0"
storages:
  default: disk
  definitions:
    - {{name: disk, type: local}}
    - {{name: lake, type: s3, bucket: {bucket}, region: us-east-1, endpoint: "{endpoint}", path_style_access: true}}
catalogs:
  default: cat
  definitions:
    - {{name: cat, type: rest, uri: "{uri}", credential: "{credential}"{scope}}}
entities:
  - name: ledger
    incremental_mode: file
    source: {{format: csv, path: {inputs}, options: {{separator: ","}}}}
    sink:
      write_mode: {mode}
      accepted: {{format: iceberg, storage: lake, path: tables/ledger, iceberg: {{namespace: lake}}}}
      rejected: {{format: csv, path: {rejected}}}
    policy: {{severity: reject}}
    schema:
      primary_key: [id]
      columns:
        - {{name: id, type: int64, nullable: false}}
        - {{name: name, type: string}}
"""

TOKEN = "the-static-token"
SECRET = "the-client-secret"


@pytest.fixture(scope="module")
def s3():
    with MotoS3() as server:
        yield server


@pytest.fixture
def catalog(s3, tmp_path, monkeypatch):
    d = tmp_path / "fake"
    d.mkdir()
    with IcebergRestFake(d, "--token", TOKEN, "--client-id", "ingest", "--client-secret", SECRET,
                         "--scope", "catalog:write") as server:
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            monkeypatch.delenv(name)
        for name, value in s3.environment().items():
            if name.startswith("AWS_"):
                monkeypatch.setenv(name, value)
        monkeypatch.setenv("VAYL_CA_BUNDLE", server.ca)
        monkeypatch.setenv("REST_TOKEN", TOKEN)
        monkeypatch.setenv("REST_SECRET", SECRET)
        server.s3 = s3
        server.bucket = "rest-" + uuid.uuid4().hex[:12]
        s3.ops(["bucket", server.bucket])
        yield server


def config(tmp_path, server, mode="append", credential="token:${REST_TOKEN}", scope=""):
    (tmp_path / "in").mkdir(exist_ok=True)
    path = tmp_path / "vayl.yaml"
    path.write_text(CONFIG.format(uri=server.uri, credential=credential, scope=scope, mode=mode,
                                  inputs=tmp_path / "in", bucket=server.bucket, endpoint=server.s3.endpoint,
                                  rejected=tmp_path / "rejected"))
    return str(path)


def put(tmp_path, name, text):
    (tmp_path / "in" / name).write_text(text)


def check_rows(server, tmp_path, rows):
    """chdb reads the table: its files fetched from the bucket, the metadata the catalog holds
    written beside them as the newest metadata file."""
    if not has_chdb:
        return
    fetched = tmp_path / ("objects-" + uuid.uuid4().hex[:8])
    keys = server.s3.fetch(server.bucket, str(fetched))
    objects = {k: (fetched / server.bucket / k).read_bytes() for k in keys}
    objects["tables/ledger/metadata/09999-held.metadata.json"] = json.dumps(server.metadata("lake.ledger")).encode()
    location = "s3://%s/tables/ledger" % server.bucket
    target = tmp_path / "fetched-iceberg"
    if target.exists():
        import shutil
        shutil.rmtree(target)
    assert iceberg_rows_fetched(objects, "tables/ledger/", location, tmp_path) == rows


def commits(server):
    return [r for r in server.requests() if r["method"] == "POST" and r["path"].endswith("/tables/ledger")]


def run_failure(config_path, run_id):
    """The message of a run that failed in its write."""
    with pytest.raises(vayl.VaylRunError) as err:
        vayl.run(config_path, run_id=run_id)
    return str(err.value)


@pytest.mark.parametrize("credential,scope", [("token:${REST_TOKEN}", ""),
                                              ("client_credentials:ingest:${REST_SECRET}", ", scope: catalog:write")])
def test_create_append_and_seed_with_each_credential_form(catalog, tmp_path, credential, scope):
    cfg = config(tmp_path, catalog, credential=credential, scope=scope)
    put(tmp_path, "a.csv", "id,name\n1,a\n2,b\n")
    first = vayl.run(cfg, run_id="one").entity_reports[0]
    out = first["accepted_output"]
    out = first["accepted_output"]
    assert (out["iceberg_catalog_name"], out["iceberg_namespace"], out["iceberg_table"]) == ("cat", "lake", "ledger")
    assert (out["table_version"], out["files_written"]) == (1, 1)  # the catalog's first commit
    put(tmp_path, "b.csv", "id,name\n2,again\n3,c\n")
    second = vayl.run(cfg, run_id="two").entity_reports[0]
    # The seed read the first run's keys: id 2 is already in the table.
    [unique] = second["unique_constraints"]
    assert (unique["target_duplicates_count"], unique["samples"]) == (1, [{"values": {"id": "2"}, "count": 1}])
    assert second["accepted_output"]["snapshot_id"] != out["snapshot_id"]
    assert second["accepted_output"]["table_version"] == out["table_version"] + 1

    log = catalog.requests()
    paths = [(r["method"], r["path"]) for r in log]
    # The first seed found no namespace and asked for no table (the write connected next); the
    # write made the namespace once.
    catalog_paths = [p for p in paths if p[1] != "/v1/oauth/tokens"]
    assert catalog_paths[:4] == [("GET", "/v1/config"), ("GET", "/v1/namespaces/lake"), ("GET", "/v1/config"),
                                 ("GET", "/v1/namespaces/lake")], paths
    assert paths.count(("POST", "/v1/namespaces")) == 1
    for c in commits(catalog):
        assert c["requirements"] == ["assert-table-uuid", "assert-ref-snapshot-id"]
    assert all(r["bearer"] for r in log if not r["path"].startswith("/v1/oauth/")), log
    if credential.startswith("client_credentials"):
        assert ("POST", "/v1/oauth/tokens") in paths
    text = json.dumps([first, second])
    assert TOKEN not in text and SECRET not in text
    check_rows(catalog, tmp_path, [(1, "a"), (2, "b"), (3, "c")])


def test_overwrite_replaces_the_table_in_one_commit(catalog, tmp_path):
    cfg = config(tmp_path, catalog)
    put(tmp_path, "a.csv", "id,name\n1,a\n2,b\n")
    vayl.run(cfg, run_id="one")
    put(tmp_path, "b.csv", "id,name\n7,x\n")
    out = vayl.run(config(tmp_path, catalog, mode="overwrite"), run_id="two").entity_reports[0]["accepted_output"]
    assert out["files_written"] == 1
    methods = [r["method"] for r in catalog.requests()]
    assert "DELETE" not in methods
    assert len(commits(catalog)) == 2
    check_rows(catalog, tmp_path, [(7, "x")])
    # An overwrite whose only row is rejected leaves an empty table, again in one commit.
    put(tmp_path, "c.csv", "id,name\nnot-a-number,y\n")
    vayl.run(config(tmp_path, catalog, mode="overwrite"), run_id="three")
    assert len(commits(catalog)) == 3
    check_rows(catalog, tmp_path, [])


def test_a_conflicting_append_is_retried_once_on_the_fresh_table(catalog, tmp_path):
    cfg = config(tmp_path, catalog)
    put(tmp_path, "a.csv", "id,name\n1,a\n")
    vayl.run(cfg, run_id="one")
    # Another writer changes the table just before this run's commit, which is then refused.
    catalog.answer_next("POST", "/tables/ledger", 409, properties={"owner": "someone"})
    put(tmp_path, "b.csv", "id,name\n2,b\n")
    second = vayl.run(cfg, run_id="two").entity_reports[0]
    assert second["results"]["accepted_total"] == 1
    assert len(commits(catalog)) == 3
    assert catalog.metadata("lake.ledger")["properties"]["owner"] == "someone"
    check_rows(catalog, tmp_path, [(1, "a"), (2, "b")])

    # Refused twice: no third attempt, and the run fails naming the refusal.
    catalog.answer_next("POST", "/tables/ledger", 409)
    catalog.answer_next("POST", "/tables/ledger", 409)
    put(tmp_path, "c.csv", "id,name\n3,c\n")
    text = run_failure(cfg, "three")
    assert "rest iceberg commit failed: status 409 (CommitFailedException)" in text, text
    assert len(commits(catalog)) == 5
    check_rows(catalog, tmp_path, [(1, "a"), (2, "b")])


def test_a_conflicting_overwrite_fails_and_leaves_the_table(catalog, tmp_path):
    cfg = config(tmp_path, catalog)
    put(tmp_path, "a.csv", "id,name\n1,a\n")
    vayl.run(cfg, run_id="one")
    catalog.answer_next("POST", "/tables/ledger", 409)
    put(tmp_path, "b.csv", "id,name\n9,z\n")
    text = run_failure(config(tmp_path, catalog, mode="overwrite"), "two")
    assert "rest iceberg commit failed: status 409 (CommitFailedException): injected" in text, text
    assert len(commits(catalog)) == 2
    check_rows(catalog, tmp_path, [(1, "a")])


@pytest.mark.parametrize("answer", [{"status": 503}, {"status": 0, "drop": True}])
def test_an_unknown_outcome_is_reported_and_not_retried(catalog, tmp_path, answer):
    cfg = config(tmp_path, catalog)
    put(tmp_path, "a.csv", "id,name\n1,a\n")
    vayl.run(cfg, run_id="one")
    catalog.answer_next("POST", "/tables/ledger", applied=True, **answer)
    put(tmp_path, "b.csv", "id,name\n2,b\n")
    text = run_failure(cfg, "two")
    assert "rest iceberg commit failed: the outcome is unknown (" in text, text
    assert "may have been committed to lake.ledger" in text, text
    assert len(commits(catalog)) == 2
    # The commit was applied: its data files were kept, and the table reads whole.
    check_rows(catalog, tmp_path, [(1, "a"), (2, "b")])

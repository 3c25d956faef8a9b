#!/usr/bin/env python3
"""A small Iceberg REST catalog for tests: HTTPS on 127.0.0.1, tables kept in memory, each
commit's metadata also written as a metadata file into the table's (local) location, so that
independent readers can open the table.

Authentication: a static bearer token (--token), and/or OAuth2 client credentials
(--client-id/--client-secret) exchanged at POST /v1/oauth/tokens for fresh tokens (scope must be
--scope). Every catalog request must carry one of the valid bearer tokens, else 401.

Served (below /v1/{prefix}/ when --prefix is given): GET /v1/config; namespaces (GET one, POST);
tables (GET load, POST create, DELETE drop, POST commit). Commit requirements enforced:
assert-create, assert-table-uuid, assert-ref-snapshot-id, assert-current-schema-id,
assert-default-spec-id; updates applied: add-snapshot, set-snapshot-ref, remove-snapshot-ref,
add-schema, set-current-schema, add-spec, set-default-spec, set-properties, remove-properties,
set-location, assign-uuid, upgrade-format-version, remove-snapshots.

Control (no authentication): POST /_answer {"method", "suffix", "status"} answers the next request
of that method whose path ends with the suffix with that status (the request is not applied;
"applied": true applies it first; "drop": true closes the connection instead of answering;
"properties": {...} first sets these table properties, as another writer's commit would);
GET /_metadata?table={ns}.{name} gives a table's current metadata (null when none); GET /_requests lists [{"method", "path", "bearer", "requirements"}] ("bearer": whether the request
carried a valid bearer token; "requirements": the requirement types of a commit).

IcebergRestFake runs the fake in a child process for one test (certificates made with openssl).
"""
import argparse
import copy
import json
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler

from tls_serve import FakeProcess, add_server_arguments, serve_tls


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    p.add_argument("--token")
    p.add_argument("--client-id")
    p.add_argument("--client-secret")
    p.add_argument("--scope", default="catalog")
    p.add_argument("--prefix", default="")
    p.add_argument("--warehouse", default="")
    a = p.parse_args()
    lock = threading.Lock()
    tokens = {a.token} if a.token else set()
    namespaces, tables, answers, log = set(), {}, [], []
    base = "/v1/" + (a.prefix + "/" if a.prefix else "")

    def write_metadata(t):
        meta = t["metadata"]
        t["version"] += 1
        loc = meta["location"]
        path = loc[len("file://"):] if loc.startswith("file://") else loc
        name = "%05d-%s.metadata.json" % (t["version"], uuid.uuid4())
        if path.startswith("/"):
            os.makedirs(os.path.join(path, "metadata"), exist_ok=True)
            with open(os.path.join(path, "metadata", name), "w") as f:
                json.dump(meta, f)
        new_location = loc.rstrip("/") + "/metadata/" + name
        if t.get("location"):
            meta["metadata-log"].append({"timestamp-ms": meta["last-updated-ms"], "metadata-file": t["location"]})
        t["location"] = new_location

    def check(req, meta):
        kind = req["type"]
        if kind == "assert-create":
            return meta is None
        if meta is None:
            return False
        if kind == "assert-table-uuid":
            return req["uuid"] == meta["table-uuid"]
        if kind == "assert-ref-snapshot-id":
            ref = meta.get("refs", {}).get(req["ref"])
            want = req.get("snapshot-id")
            return (ref is None) if want is None else (ref is not None and ref["snapshot-id"] == want)
        if kind == "assert-current-schema-id":
            return req["current-schema-id"] == meta["current-schema-id"]
        if kind == "assert-default-spec-id":
            return req["default-spec-id"] == meta["default-spec-id"]
        return True

    def apply(u, meta):
        kind = u["action"]
        if kind == "add-snapshot":
            s = u["snapshot"]
            meta["snapshots"].append(s)
            meta["last-sequence-number"] = max(meta["last-sequence-number"], s.get("sequence-number", 0))
        elif kind == "set-snapshot-ref":
            meta.setdefault("refs", {})[u["ref-name"]] = {"snapshot-id": u["snapshot-id"], "type": u["type"]}
            if u["ref-name"] == "main":
                meta["current-snapshot-id"] = u["snapshot-id"]
                meta["snapshot-log"].append({"timestamp-ms": int(time.time() * 1000),
                                             "snapshot-id": u["snapshot-id"]})
        elif kind == "remove-snapshot-ref":
            meta.get("refs", {}).pop(u["ref-name"], None)
            if u["ref-name"] == "main":
                meta["current-snapshot-id"] = -1
        elif kind == "remove-snapshots":
            meta["snapshots"] = [s for s in meta["snapshots"] if s["snapshot-id"] not in u["snapshot-ids"]]
        elif kind == "add-schema":
            schema = u["schema"]
            ids = [s["schema-id"] for s in meta["schemas"]]
            if schema.get("schema-id") in ids:
                schema["schema-id"] = max(ids) + 1
            meta["schemas"].append(schema)
            meta["last-column-id"] = max(meta["last-column-id"], u.get("last-column-id", 0))
            meta["_last_added_schema"] = schema["schema-id"]
        elif kind == "set-current-schema":
            sid = u["schema-id"]
            meta["current-schema-id"] = meta.get("_last_added_schema", 0) if sid == -1 else sid
        elif kind == "add-spec":
            spec = u["spec"]
            ids = [s["spec-id"] for s in meta["partition-specs"]]
            if spec.get("spec-id") is None or spec["spec-id"] in ids:
                spec["spec-id"] = max(ids) + 1
            meta["partition-specs"].append(spec)
            for f in spec.get("fields", []):
                meta["last-partition-id"] = max(meta["last-partition-id"], f.get("field-id", 0))
            meta["_last_added_spec"] = spec["spec-id"]
        elif kind == "set-default-spec":
            sid = u["spec-id"]
            meta["default-spec-id"] = meta.get("_last_added_spec", 0) if sid == -1 else sid
        elif kind == "set-properties":
            meta["properties"].update(u["updates"])
        elif kind == "remove-properties":
            for k in u["removals"]:
                meta["properties"].pop(k, None)
        elif kind == "set-location":
            meta["location"] = u["location"]
        elif kind == "assign-uuid":
            meta["table-uuid"] = u["uuid"]
        elif kind == "upgrade-format-version":
            meta["format-version"] = u["format-version"]

    def public(meta):
        return {k: v for k, v in meta.items() if not k.startswith("_")}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, payload=None):
            data = json.dumps(payload).encode() if payload is not None else b""
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def error(self, status, kind, message):
            self.reply(status, {"error": {"message": message, "type": kind, "code": status}})

        def handle_any(self, method):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            with lock:
                if path == "/_answer":
                    answers.append(json.loads(raw))
                    return self.reply(200, {})
                if path == "/_requests":
                    return self.reply(200, log)
                if path == "/_metadata":
                    t = tables.get(urllib.parse.parse_qs(url.query)["table"][0])
                    return self.reply(200, public(t["metadata"]) if t else None)
                entry = {"method": method, "path": path, "bearer": False}
                log.append(entry)
                if path == "/v1/oauth/tokens" and method == "POST":
                    form = dict(urllib.parse.parse_qsl(raw.decode()))
                    if (form.get("grant_type") == "client_credentials" and form.get("client_id") == a.client_id
                            and form.get("client_secret") == a.client_secret and form.get("scope") == a.scope):
                        t = secrets.token_hex(12)
                        tokens.add(t)
                        return self.reply(200, {"access_token": t, "token_type": "bearer", "expires_in": 3600,
                                                "issued_token_type": "urn:ietf:params:oauth:token-type:access_token"})
                    return self.reply(401, {"error": "invalid_client"})
                auth = self.headers.get("Authorization", "")
                if not auth.startswith("Bearer ") or auth[7:] not in tokens:
                    return self.error(401, "NotAuthorizedException", "Not authorized")
                entry["bearer"] = True
                if method == "POST" and "/tables/" in path:
                    entry["requirements"] = [r["type"] for r in json.loads(raw).get("requirements", [])]
                applied_answer = None
                for i, ans in enumerate(answers):
                    if ans["method"] == method and path.endswith(ans["suffix"]):
                        answers.pop(i)
                        if ans.get("properties"):
                            self.foreign_change(path, ans["properties"])
                        if not ans.get("applied"):
                            if ans.get("drop"):
                                return self.drop()
                            kind = "CommitFailedException" if ans["status"] == 409 else "ServiceFailureException"
                            return self.error(ans["status"], kind, "injected")
                        applied_answer = ans
                        break
                status, payload = self.route(method, path, url.query, raw)
                if applied_answer:
                    if applied_answer.get("drop"):
                        return self.drop()
                    return self.error(applied_answer["status"], "ServiceFailureException", "injected after apply")
                return self.reply(status, payload)

        def drop(self):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

        def foreign_change(self, path, properties):
            parts = [urllib.parse.unquote(x) for x in path[len(base):].split("/")]
            t = tables.get(parts[1].replace("\x1f", ".") + "." + parts[3]) if len(parts) == 4 else None
            if t is not None:
                t["metadata"] = copy.deepcopy(t["metadata"])
                t["metadata"]["properties"].update(properties)
                write_metadata(t)

        def route(self, method, path, query, raw):
            if path == "/v1/config" and method == "GET":
                return 200, {"defaults": {}, "overrides": {"prefix": a.prefix} if a.prefix else {}}
            if not path.startswith(base):
                return 404, {"error": {"message": "no route", "type": "NoSuchRoute", "code": 404}}
            rest = [urllib.parse.unquote(x) for x in path[len(base):].split("/")]
            if rest == ["namespaces"] and method == "POST":
                ns = ".".join(json.loads(raw)["namespace"])
                if ns in namespaces:
                    return 409, {"error": {"message": "exists", "type": "AlreadyExistsException", "code": 409}}
                namespaces.add(ns)
                return 200, {"namespace": ns.split("."), "properties": {}}
            if len(rest) < 2 or rest[0] != "namespaces":
                return 404, {"error": {"message": "no route", "type": "NoSuchRoute", "code": 404}}
            ns = rest[1].replace("\x1f", ".")
            if len(rest) == 2 and method == "GET":
                if ns in namespaces:
                    return 200, {"namespace": ns.split("."), "properties": {}}
                return 404, {"error": {"message": "Namespace does not exist", "type": "NoSuchNamespaceException",
                                       "code": 404}}
            if ns not in namespaces:
                return 404, {"error": {"message": "Namespace does not exist", "type": "NoSuchNamespaceException",
                                       "code": 404}}
            if len(rest) == 3 and rest[2] == "tables" and method == "POST":
                req = json.loads(raw)
                key = ns + "." + req["name"]
                if key in tables:
                    return 409, {"error": {"message": "Table already exists", "type": "AlreadyExistsException",
                                           "code": 409}}
                schema = req["schema"]
                schema.setdefault("schema-id", 0)
                spec = req.get("partition-spec") or {"spec-id": 0, "fields": []}
                spec.setdefault("spec-id", 0)
                location = req.get("location") or (a.warehouse.rstrip("/") + "/" + ns + "/" + req["name"])
                meta = {"format-version": 2, "table-uuid": str(uuid.uuid4()), "location": location,
                        "last-sequence-number": 0, "last-updated-ms": int(time.time() * 1000),
                        "last-column-id": max([f["id"] for f in schema.get("fields", [])] or [0]),
                        "current-schema-id": schema["schema-id"], "schemas": [schema],
                        "default-spec-id": spec["spec-id"], "partition-specs": [spec],
                        "last-partition-id": max([f.get("field-id", 999) for f in spec.get("fields", [])] or [999]),
                        "default-sort-order-id": 0, "sort-orders": [{"order-id": 0, "fields": []}],
                        "properties": req.get("properties", {}), "current-snapshot-id": -1, "refs": {},
                        "snapshots": [], "snapshot-log": [], "metadata-log": []}
                t = {"metadata": meta, "version": -1, "location": None}
                write_metadata(t)
                tables[key] = t
                return 200, {"metadata-location": t["location"], "metadata": public(meta)}
            if len(rest) != 4 or rest[2] != "tables":
                return 404, {"error": {"message": "no route", "type": "NoSuchRoute", "code": 404}}
            key = ns + "." + rest[3]
            t = tables.get(key)
            if method == "GET":
                if t is None:
                    return 404, {"error": {"message": "Table does not exist", "type": "NoSuchTableException",
                                           "code": 404}}
                return 200, {"metadata-location": t["location"], "metadata": public(t["metadata"])}
            if method == "DELETE":
                if t is None:
                    return 404, {"error": {"message": "Table does not exist", "type": "NoSuchTableException",
                                           "code": 404}}
                del tables[key]
                return 204, None
            if method == "POST":
                req = json.loads(raw)
                meta = t["metadata"] if t else None
                for r in req.get("requirements", []):
                    if not check(r, meta):
                        return 409, {"error": {"message": "Requirement failed: %s" % r["type"],
                                               "type": "CommitFailedException", "code": 409}}
                if t is None:
                    return 404, {"error": {"message": "Table does not exist", "type": "NoSuchTableException",
                                           "code": 404}}
                new = copy.deepcopy(meta)
                for u in req.get("updates", []):
                    apply(u, new)
                new["last-updated-ms"] = int(time.time() * 1000)
                t["metadata"] = new
                write_metadata(t)
                return 200, {"metadata-location": t["location"], "metadata": public(new)}
            return 404, {"error": {"message": "no route", "type": "NoSuchRoute", "code": 404}}

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_DELETE(self):
            self.handle_any("DELETE")

        def do_HEAD(self):
            self.handle_any("HEAD")

    serve_tls(a, Handler)


class IcebergRestFake(FakeProcess):
    """The fake in a child process on a port of 127.0.0.1 it binds itself, for one test; `extra`
    are further arguments (--token, --client-id, --client-secret, --scope, --prefix, --warehouse)."""

    def __init__(self, directory, *extra):
        super().__init__(directory)
        self.extra = list(extra)

    def __enter__(self):
        self.start([sys.executable, os.path.abspath(__file__)] + self.extra, "/_requests")
        self.uri = self.url
        return self

    def requests(self):
        return self.control("GET", "/_requests")

    def metadata(self, table):
        return self.control("GET", "/_metadata?table=" + table)

    def answer_next(self, method, suffix, status, **options):
        self.control("POST", "/_answer", dict(method=method, suffix=suffix, status=status, **options))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small fake of Unity Catalog's REST interface (tables and schemas), for tests.

Serves HTTPS on 127.0.0.1 with the certificate given. Every request must carry
"Authorization: Bearer <--token>", else 401 with an ErrorResponse body. State in memory:
  GET  /api/2.1/unity-catalog/tables/{catalog.schema.table}   200 {"storage_location": …} or 404
  GET  /api/2.1/unity-catalog/schemas/{catalog.schema}        200 or 404
  POST /api/2.1/unity-catalog/schemas  {"name", "catalog_name"}                  201
  POST /api/2.1/unity-catalog/tables   {"name", "catalog_name", "schema_name", …} 201 (404 when
       its schema is missing)
Control (no authentication):
  POST /_table   {"name": "c.s.t", "storage_location": …} (or {"name", "body"}: the raw body)
  POST /_schema  {"name": "c.s"}
  POST /_answer  {"method", "path", "status", "body"}: the next such request gets that answer
  GET  /_requests the requests so far: [{"method", "path", "body"}]
"""
import argparse
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_serve import add_server_arguments, serve_tls

PREFIX = "/api/2.1/unity-catalog/"


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    p.add_argument("--token", required=True)
    a = p.parse_args()
    lock = threading.Lock()
    tables, schemas, answers, log = {}, set(), [], []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, payload=None, raw=None):
            data = raw.encode() if raw is not None else json.dumps(payload).encode() if payload is not None else b""
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self, method):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode() if n else ""
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            with lock:
                if path == "/_table":
                    t = json.loads(body)
                    tables[t["name"]] = t.get("body") if "body" in t else json.dumps(
                        {"name": t["name"], "storage_location": t["storage_location"]})
                    return self.reply(200, {})
                if path == "/_schema":
                    schemas.add(json.loads(body)["name"])
                    return self.reply(200, {})
                if path == "/_answer":
                    answers.append(json.loads(body))
                    return self.reply(200, {})
                if path == "/_requests":
                    return self.reply(200, log)
                log.append({"method": method, "path": self.path, "body": body})
                if self.headers.get("Authorization") != "Bearer " + a.token:
                    return self.reply(401, {"error_code": "UNAUTHENTICATED", "message": "invalid token"})
                for i, ans in enumerate(answers):
                    if ans["method"] == method and ans["path"] == path:
                        answers.pop(i)
                        return self.reply(ans["status"], raw=ans.get("body", ""))
                if not path.startswith(PREFIX):
                    return self.reply(404, {"error_code": "NOT_FOUND", "message": "no such path"})
                rest = path[len(PREFIX):]
                if method == "GET" and rest.startswith("tables/"):
                    name = rest[len("tables/"):]
                    if name in tables:
                        return self.reply(200, raw=tables[name])
                    return self.reply(404, {"error_code": "TABLE_DOES_NOT_EXIST", "message": "Table does not exist"})
                if method == "GET" and rest.startswith("schemas/"):
                    if rest[len("schemas/"):] in schemas:
                        return self.reply(200, {"name": rest[len("schemas/"):]})
                    return self.reply(404, {"error_code": "SCHEMA_DOES_NOT_EXIST", "message": "Schema does not exist"})
                if method == "POST" and rest == "schemas":
                    s = json.loads(body)
                    name = s["catalog_name"] + "." + s["name"]
                    if name in schemas:
                        return self.reply(409, {"error_code": "SCHEMA_ALREADY_EXISTS", "message": "exists"})
                    schemas.add(name)
                    return self.reply(201, s)
                if method == "POST" and rest == "tables":
                    t = json.loads(body)
                    if t["catalog_name"] + "." + t["schema_name"] not in schemas:
                        return self.reply(404, {"error_code": "SCHEMA_DOES_NOT_EXIST", "message": "Schema does not exist"})
                    name = "%s.%s.%s" % (t["catalog_name"], t["schema_name"], t["name"])
                    tables[name] = json.dumps(t)
                    return self.reply(201, t)
                return self.reply(404, {"error_code": "NOT_FOUND", "message": "no such path"})

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

    serve_tls(a, Handler)


if __name__ == "__main__":
    main()

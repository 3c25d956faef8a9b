#!/usr/bin/env python3
"""A small fake of Google Cloud Storage's JSON API and OAuth2 token endpoint, for tests.

Serves HTTPS on 127.0.0.1 with the certificate given, on --port or, with --port 0, on a port the
kernel picks, written to --port-file once the server listens. It holds objects in memory with
generations, and checks authentication as the service does:
  - POST /token takes a JWT-bearer grant; the assertion must be RS256-signed by the test key
    (its public half is --public-key), name the token endpoint as audience and ask for both
    storage scopes. It answers with a fresh random access token.
  - Every storage request must carry "Authorization: Bearer <a token this fake issued>"; else 401.

Storage: objects.list (prefix, pageToken, --page-size items a page), objects.get (metadata, or
media with alt=media and an optional Range), objects.insert (uploadType=media, and resumable
sessions with Content-Range pieces), objects.delete; ifGenerationMatch on insert and delete.

Control (no authentication, for the test only):
  POST /_fault  {"method": "POST", "path": "/upload/", "action": "status:503"|"cut"|"apply-cut",
                 "count": 1}
      the next `count` requests whose method matches and whose path starts with `path` are
      answered with that status, cut off without an answer, or applied and then cut off.
  GET /_requests  the requests so far: [{"method", "path", "query", "auth"}]
  POST /_expire   forget every issued token (the next request gets 401)
  POST /_put      {"bucket", "name", "data" (Base64)} stores an object
  GET /_objects   every object: {"bucket/name": Base64 of its data}

GcsFake (below) starts the server for a Python test: certificates and the service-account key
made in a directory of the test's, the variables a client needs, and the control calls.
"""
import argparse
import base64
import datetime
import json
import os
import secrets
import sys
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_serve import FakeProcess, add_server_arguments, serve_tls

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

SCOPES = ("https://www.googleapis.com/auth/cloud-platform",
          "https://www.googleapis.com/auth/devstorage.full_control")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, public_key, page_size):
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, name) -> {"data", "generation", "updated"}
        self.next_generation = 1000
        self.tokens = set()
        self.faults = []
        self.requests = []
        self.sessions = {}  # upload id -> {"bucket", "name", "data", "size"}
        self.public_key = public_key
        self.page_size = page_size

    def resource(self, bucket, name, obj):
        return {"kind": "storage#object", "bucket": bucket, "name": name,
                "size": str(len(obj["data"])), "generation": str(obj["generation"]),
                "updated": obj["updated"], "contentType": "application/octet-stream"}

    def store(self, bucket, name, data):
        self.next_generation += 1
        now = datetime.datetime.now(datetime.timezone.utc)
        obj = {"data": data, "generation": self.next_generation,
               "updated": now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)}
        self.objects[(bucket, name)] = obj
        return obj


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def answer(self, status, payload=None, headers=None, raw=None):
            data = raw if raw is not None else (json.dumps(payload).encode() if payload is not None else b"")
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            if payload is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def error(self, status, reason):
            self.answer(status, {"error": {"code": status, "message": reason,
                                           "errors": [{"reason": reason, "message": reason}]}})

        def cut(self):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

        def take_fault(self, method, path):
            with state.lock:
                for f in state.faults:
                    if f["count"] > 0 and f.get("method", method) == method and path.startswith(f.get("path", "")):
                        f["count"] -= 1
                        return f["action"]
            return None

        def handle_any(self, method):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            body = self.body()
            if path == "/_fault":
                with state.lock:
                    state.faults.append(json.loads(body))
                return self.answer(200, {})
            if path == "/_requests":
                with state.lock:
                    return self.answer(200, state.requests)
            if path == "/_put":
                item = json.loads(body)
                with state.lock:
                    state.store(item["bucket"], item["name"], base64.b64decode(item["data"]))
                return self.answer(200, {})
            if path == "/_objects":
                with state.lock:
                    dump = {b + "/" + n: base64.b64encode(o["data"]).decode() for (b, n), o in state.objects.items()}
                return self.answer(200, dump)
            if path == "/_expire":
                with state.lock:
                    state.tokens.clear()
                return self.answer(200, {})
            auth = self.headers.get("Authorization", "")
            with state.lock:
                state.requests.append({"method": method, "path": path, "query": query, "auth": auth[:7]})
            if path == "/token":
                return self.token(body)
            token = auth[7:] if auth.startswith("Bearer ") else None
            with state.lock:
                known = token in state.tokens
            if not known:
                return self.error(401, "authError")
            action = self.take_fault(method, path)
            if action and action.startswith("status:"):
                return self.error(int(action[7:]), "backendError")
            if action == "cut":
                return self.cut()
            if action == "slow":
                time.sleep(3)
            self.storage(method, path, query, body)
            if action == "apply-cut":
                self.cut()

        def token(self, body):
            form = dict(urllib.parse.parse_qsl(body.decode()))
            if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
                return self.answer(400, {"error": "unsupported_grant_type"})
            try:
                head, claims, sig = form["assertion"].split(".")
                header = json.loads(b64url_decode(head))
                payload = json.loads(b64url_decode(claims))
                state.public_key.verify(b64url_decode(sig), (head + "." + claims).encode(),
                                        padding.PKCS1v15(), hashes.SHA256())
            except Exception:
                return self.answer(400, {"error": "invalid_grant"})
            now = time.time()
            token_uri = "https://127.0.0.1:%d/token" % self.server.server_address[1]
            if (header.get("alg") != "RS256" or payload.get("aud") != token_uri or
                    sorted(payload.get("scope", "").split(" ")) != sorted(SCOPES) or
                    not payload.get("iat", 0) - 300 <= now <= payload.get("exp", 0)):
                return self.answer(400, {"error": "invalid_grant"})
            token = secrets.token_hex(16)
            with state.lock:
                state.tokens.add(token)
            self.answer(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})

        def storage(self, method, path, query, body):
            parts = path.split("/")
            # /storage/v1/b/{bucket}/o[/{object}]  or  /upload/storage/v1/b/{bucket}/o
            if path.startswith("/upload/storage/v1/b/") and len(parts) == 7 and parts[6] == "o":
                return self.upload(method, urllib.parse.unquote(parts[5]), query, body)
            if not path.startswith("/storage/v1/b/") or len(parts) < 6 or parts[5] != "o":
                return self.error(404, "notFound")
            bucket = urllib.parse.unquote(parts[4])
            if len(parts) == 6:
                return self.list(bucket, query)
            name = urllib.parse.unquote("/".join(parts[6:]))
            with state.lock:
                obj = state.objects.get((bucket, name))
                if method == "DELETE":
                    if obj is None:
                        return self.error(404, "notFound")
                    if "ifGenerationMatch" in query and int(query["ifGenerationMatch"]) != obj["generation"]:
                        return self.error(412, "conditionNotMet")
                    del state.objects[(bucket, name)]
                    return self.answer(204)
                if obj is None:
                    return self.error(404, "notFound")
                if query.get("alt") != "media":
                    return self.answer(200, state.resource(bucket, name, obj))
                data = obj["data"]
            rng = self.headers.get("Range")
            if rng:
                first, last = rng[len("bytes="):].split("-")
                chunk = data[int(first):int(last) + 1]
                return self.answer(206, raw=chunk)
            self.answer(200, raw=data)

        def list(self, bucket, query):
            prefix = query.get("prefix", "")
            with state.lock:
                names = sorted(n for (b, n) in state.objects if b == bucket and n.startswith(prefix))
                start = int(query.get("pageToken", "0") or 0)
                page = names[start:start + state.page_size]
                items = [state.resource(bucket, n, state.objects[(bucket, n)]) for n in page]
            out = {"kind": "storage#objects"}
            if items:
                out["items"] = items
            if start + state.page_size < len(names):
                out["nextPageToken"] = str(start + state.page_size)
            self.answer(200, out)

        def upload(self, method, bucket, query, body):
            kind = query.get("uploadType")
            if kind == "media":
                name = query["name"]
                with state.lock:
                    obj = state.objects.get((bucket, name))
                    if "ifGenerationMatch" in query:
                        want = int(query["ifGenerationMatch"])
                        have = obj["generation"] if obj else 0
                        if want != have:
                            return self.error(412, "conditionNotMet")
                    obj = state.store(bucket, name, body)
                    return self.answer(200, state.resource(bucket, name, obj))
            if kind == "resumable" and method == "POST":
                upload_id = secrets.token_hex(8)
                with state.lock:
                    state.sessions[upload_id] = {"bucket": bucket, "name": query["name"], "data": b"",
                                                 "size": int(self.headers.get("X-Upload-Content-Length", "-1"))}
                host = self.headers.get("Host")
                location = "https://%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
                    host, urllib.parse.quote(bucket, safe=""), upload_id)
                return self.answer(200, {}, headers={"Location": location})
            if kind == "resumable" and method == "PUT":
                with state.lock:
                    s = state.sessions.get(query.get("upload_id"))
                    if s is None:
                        return self.error(404, "notFound")
                    crange = self.headers.get("Content-Range", "")
                    spec, total = crange[len("bytes "):].split("/")
                    if spec != "*":
                        first, last = (int(x) for x in spec.split("-"))
                        if first == len(s["data"]):
                            s["data"] += body
                    if len(s["data"]) == int(total):
                        obj = state.store(s["bucket"], s["name"], s["data"])
                        return self.answer(200, state.resource(s["bucket"], s["name"], obj))
                    headers = {"Range": "bytes=0-%d" % (len(s["data"]) - 1)} if s["data"] else {}
                    return self.answer(308, raw=b"", headers=headers)
            self.error(400, "invalid")

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PUT(self):
            self.handle_any("PUT")

        def do_DELETE(self):
            self.handle_any("DELETE")

    return Handler


class GcsFake(FakeProcess):
    """The fake in a child process on a port of 127.0.0.1 it binds itself, for one test."""

    def __enter__(self):
        import subprocess
        os.makedirs(self.dir, exist_ok=True)
        for cmd in ("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sa.key",
                    "openssl pkey -in sa.key -pubout -out sa.pub"):
            subprocess.run(cmd, shell=True, cwd=self.dir, check=True, capture_output=True)
        self.start([sys.executable, os.path.abspath(__file__), "--public-key", os.path.join(self.dir, "sa.pub")],
                   "/_objects")
        self.endpoint = self.url
        with open(os.path.join(self.dir, "sa.key")) as f:
            self.private_key = f.read()
        return self

    def credentials_json(self):
        return json.dumps({"type": "service_account", "client_email": "ingest@vayl-test.iam.gserviceaccount.com",
                           "private_key_id": "k1", "private_key": self.private_key,
                           "token_uri": self.endpoint + "/token"})

    def environment(self):
        return {"GOOGLE_APPLICATION_CREDENTIALS_JSON": self.credentials_json(),
                "STORAGE_EMULATOR_HOST": self.endpoint, "VAYL_CA_BUNDLE": self.ca}

    def put(self, bucket, name, data):
        if isinstance(data, str):
            data = data.encode()
        self.control("POST", "/_put", {"bucket": bucket, "name": name, "data": base64.b64encode(data).decode()})

    def objects(self):
        return {k: base64.b64decode(v) for k, v in self.control("GET", "/_objects").items()}


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    p.add_argument("--public-key", required=True)
    p.add_argument("--page-size", type=int, default=1000)
    a = p.parse_args()
    with open(a.public_key, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())
    serve_tls(a, make_handler(State(public_key, a.page_size)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small fake of the Microsoft identity platform's token endpoint, for tests.

Serves HTTPS on 127.0.0.1 with the certificate given, at POST /{tenant}/oauth2/v2.0/token:
  - client credentials with a client secret: grant_type=client_credentials, client_id, scope
    https://storage.azure.com/.default and client_secret equal to --secret;
  - workload identity: the same with client_assertion_type
    urn:ietf:params:oauth:client-assertion-type:jwt-bearer and client_assertion equal to
    --assertion.
The tenant must be --tenant and the client id --client-id. The answer's access token is a JWT
that the storage emulator's basic OAuth mode accepts (audience https://storage.azure.com, issuer
https://sts.windows.net/{tenant}/, valid for an hour).

GET /_requests gives [{"grant": "secret"|"assertion"|"refused"}] of the requests so far.
"""
import argparse
import base64
import hashlib
import hmac
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_serve import add_server_arguments, serve_tls


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(tenant, client_id):
    now = int(time.time())
    header = {"alg": "HS256", "typ": "JWT"}
    claims = {"aud": "https://storage.azure.com", "iss": "https://sts.windows.net/%s/" % tenant,
              "iat": now - 60, "nbf": now - 60, "exp": now + 3600, "appid": client_id, "tid": tenant,
              "oid": "00000000-0000-0000-0000-000000000001"}
    signing = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = hmac.new(b"test", signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64url(sig)


def main():
    p = argparse.ArgumentParser()
    add_server_arguments(p)
    p.add_argument("--tenant", required=True)
    p.add_argument("--client-id", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--assertion", required=True)
    a = p.parse_args()
    lock = threading.Lock()
    log = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            with lock:
                self.answer(200, log)

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            form = dict(urllib.parse.parse_qsl(self.rfile.read(n).decode()))
            ok_path = self.path == "/%s/oauth2/v2.0/token" % a.tenant
            ok_client = (form.get("grant_type") == "client_credentials" and form.get("client_id") == a.client_id
                         and form.get("scope") == "https://storage.azure.com/.default")
            grant = "refused"
            if ok_path and ok_client and form.get("client_secret") == a.secret:
                grant = "secret"
            elif (ok_path and ok_client and form.get("client_assertion") == a.assertion and
                  form.get("client_assertion_type") == "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"):
                grant = "assertion"
            with lock:
                log.append({"grant": grant})
            if grant == "refused":
                return self.answer(401, {"error": "invalid_client"})
            self.answer(200, {"token_type": "Bearer", "expires_in": 3599,
                              "access_token": jwt(a.tenant, a.client_id)})

    serve_tls(a, Handler)


if __name__ == "__main__":
    main()

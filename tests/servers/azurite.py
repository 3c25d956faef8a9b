"""Azurite (the Blob storage emulator, installed by tests/interop/setup) over HTTPS with a CA made
for the test, under production-style host names ("{account}.blob.localhost", which curl resolves
to the loopback address), with basic OAuth and the token fake of azure_token_fake.py, for Python
tests. Mirrors tests/lib/net/azurite.h."""
import base64
import hashlib
import hmac
import os
import re
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request
from email.utils import formatdate

from server_ports import start_server, stop_server
from tls_serve import make_certificates

ACCOUNT = "vayltest"
TENANT = "tenant-1"
CLIENT_ID = "client-1"
SECRET = "s3cret-value"
ASSERTION = "federated-assertion"
HERE = os.path.dirname(os.path.abspath(__file__))


def azurite_program():
    tools = os.environ.get("VAYL_INTEROP_DIR") or os.path.expanduser("~/.cache/vayl-interop")
    path = os.path.join(tools, "node_modules", ".bin", "azurite-blob")
    return path if os.path.exists(path) else None


class Azurite:
    def __init__(self, directory):
        self.dir = str(directory)

    def __enter__(self):
        make_certificates(self.dir, "IP:127.0.0.1,DNS:localhost,DNS:%s.blob.localhost" % ACCOUNT)
        self.key = base64.b64encode(b"vayl-test-account-key-0123456789abcdef").decode()
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        cert, key = os.path.join(self.dir, "srv.pem"), os.path.join(self.dir, "srv.key")
        self.processes = []
        try:
            # Port 0: the emulator binds a port the kernel picks and prints it on a line of its
            # standard output.
            emulator, self.port = start_server(
                [azurite_program(), "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                 os.path.join(self.dir, "data"), "--cert", cert, "--key", key, "--oauth", "basic",
                 "--skipApiVersionCheck", "--loose", "--silent", "--disableTelemetry"],
                os.path.join(self.dir, "azurite.out"), marker="successfully listens on", stdout_report=True,
                env=dict(os.environ, AZURITE_ACCOUNTS="%s:%s" % (ACCOUNT, self.key)))
            self.processes.append(emulator)
            token_port_file = os.path.join(self.dir, "tokens.port")
            tokens, self.token_port = start_server(
                [sys.executable, os.path.join(HERE, "azure_token_fake.py"), "--port", "0", "--port-file",
                 token_port_file, "--cert", cert, "--key", key, "--tenant", TENANT, "--client-id", CLIENT_ID,
                 "--secret", SECRET, "--assertion", ASSERTION], token_port_file)
            self.processes.append(tokens)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.ca = os.path.join(self.dir, "ca.pem")
        self.blob_suffix = "blob.localhost:%d" % self.port
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            stop_server(p)

    def environment(self):
        """A service principal whose tokens come from the fake, and the emulator as the endpoint."""
        return {"AZURE_TENANT_ID": TENANT, "AZURE_CLIENT_ID": CLIENT_ID, "AZURE_CLIENT_SECRET": SECRET,
                "AZURE_AUTHORITY_HOST": "https://127.0.0.1:%d" % self.token_port,
                "VAYL_ADLS_BLOB_HOST_SUFFIX": self.blob_suffix, "VAYL_CA_BUNDLE": self.ca}

    def request(self, method, path, query="", body=b"", headers=None):
        """A Blob service request signed with the account key (Shared Key)."""
        headers = dict(headers or {})
        headers["x-ms-version"] = "2021-08-06"
        headers["x-ms-date"] = formatdate(usegmt=True)
        length = str(len(body)) if body else ""
        ms = "".join("%s:%s\n" % (k.lower(), v) for k, v in sorted(headers.items()) if k.lower().startswith("x-ms-"))
        resource = "/%s%s" % (ACCOUNT, path)
        params = sorted(p.split("=", 1) for p in query.split("&") if p)
        for name, value in params:
            resource += "\n%s:%s" % (name.lower(), urllib.parse.unquote(value))
        to_sign = "\n".join([method, "", "", length, "", headers.get("Content-Type", ""), "", "", "", "", "", ""])
        to_sign += "\n" + ms + resource
        sig = base64.b64encode(hmac.new(base64.b64decode(self.key), to_sign.encode(), hashlib.sha256).digest())
        headers["Authorization"] = "SharedKey %s:%s" % (ACCOUNT, sig.decode())
        # Python's resolver knows no "*.localhost" names: connect to the address, name the host.
        headers["Host"] = "%s.%s" % (ACCOUNT, self.blob_suffix)
        url = "https://127.0.0.1:%d%s%s" % (self.port, urllib.parse.quote(path), "?" + query if query else "")
        req = urllib.request.Request(url, data=body or None, method=method, headers=headers)
        ctx = ssl.create_default_context(cafile=self.ca)
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def create_container(self, name):
        status, _ = self.request("PUT", "/" + name, "restype=container")
        assert status in (201, 409), status

    def put(self, container, name, data):
        if isinstance(data, str):
            data = data.encode()
        status, _ = self.request("PUT", "/%s/%s" % (container, name), body=data,
                                 headers={"x-ms-blob-type": "BlockBlob", "Content-Type": "application/octet-stream"})
        assert status == 201, status

    def get(self, container, name):
        status, body = self.request("GET", "/%s/%s" % (container, name))
        return body if status == 200 else None

    def names(self, container):
        status, body = self.request("GET", "/" + container, "comp=list&restype=container")
        assert status == 200, status
        return re.findall(r"<Name>([^<]*)</Name>", body.decode())


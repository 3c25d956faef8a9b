"""Serving a test fake over TLS on 127.0.0.1: one threaded HTTP server with the certificate the
test made, until the process is stopped; and the test's side: a free port and the certificates."""
import os
import socket
import ssl
import subprocess
import time
from http.server import ThreadingHTTPServer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(directory, alt_names="IP:127.0.0.1"):
    """A test CA (ca.pem) and a server key and certificate it signed (srv.key, srv.pem, for
    `alt_names`) in `directory`, made with the openssl command."""
    def sh(cmd):
        subprocess.run(cmd, shell=True, cwd=directory, check=True, capture_output=True)

    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt_names)
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vayl-test-ca")
    sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1")
    sh("openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext")


def serve_tls(port, cert, key, handler, port_file=None):
    """Serves until stopped. With `port` 0 the kernel picks a free port; `port_file`, when given,
    then receives the port the server listens on (written whole, by a rename, once it listens),
    so that no other process can take the port between its choice and the bind."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(port_file + ".tmp", port_file)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.serve_forever()


class FakeProcess:
    """The test's side of a fake run as a child process: started over TLS with the certificates of
    `directory` (`start`), asked through its control paths (`control`), stopped when the `with`
    block ends."""

    def __init__(self, directory):
        self.dir = str(directory)

    def start(self, argv, ready_path, port_file=False):
        """Runs `argv` + the port and certificate options and waits until `ready_path` answers.
        With `port_file` the fake is given port 0 and a file to report the port it bound (see
        serve_tls), so no other process can take the port meanwhile."""
        make_certificates(self.dir)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca)
        tls = ["--cert", os.path.join(self.dir, "srv.pem"), "--key", os.path.join(self.dir, "srv.key")]
        if port_file:
            reported = os.path.join(self.dir, "fake.port")
            self.process = subprocess.Popen(argv + ["--port", "0", "--port-file", reported] + tls)
            while not os.path.exists(reported) and self.process.poll() is None:
                time.sleep(0.025)
            with open(reported) as f:
                self.port = int(f.read())
        else:
            self.port = free_port()
            self.process = subprocess.Popen(argv + ["--port", str(self.port)] + tls)
        self.url = "https://127.0.0.1:%d" % self.port
        for _ in range(100):
            try:
                self.control("GET", ready_path)
                break
            except OSError:
                time.sleep(0.1)

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()

    def control(self, method, path, payload=None):
        import json
        import urllib.request
        data = json.dumps(payload).encode() if payload is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, context=self.context, timeout=10) as r:
            return json.loads(r.read() or b"null")

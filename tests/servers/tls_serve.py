"""Serving a test fake over TLS on 127.0.0.1: one threaded HTTP server with the certificate the
test made, on a port it binds itself and reports (server_ports.py), until the process is stopped;
and the test's side: the certificates and the fake's process."""
import os
import ssl
import subprocess
from http.server import ThreadingHTTPServer

from server_ports import start_server, stop_server, write_port_file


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


def add_server_arguments(parser):
    """The options every fake takes: --port (0, the default: a port the kernel picks), --port-file
    (receives the port listened on), --cert and --key (the server's certificate and key)."""
    parser.add_argument("--port", type=int, default=0, help="0: a free port the kernel picks")
    parser.add_argument("--port-file", help="receives the port listened on, once the server listens")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)


def serve_tls(args, handler):
    """Serves `handler` over TLS on 127.0.0.1 with the options of add_server_arguments until the
    process is stopped; the port goes to --port-file once the server listens."""
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    if args.port_file:
        write_port_file(args.port_file, server.server_address[1])
    server.serve_forever()


class FakeProcess:
    """The test's side of a fake run as a child process: started over TLS with the certificates of
    `directory` (`start`), asked through its control paths (`control`), stopped when the `with`
    block ends."""

    def __init__(self, directory):
        self.dir = str(directory)

    def start(self, argv, ready_path):
        """Runs `argv` + the port and certificate options (port 0, reported through a file of the
        directory) and checks that `ready_path` answers."""
        make_certificates(self.dir)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca)
        reported = os.path.join(self.dir, "fake.port")
        self.process, self.port = start_server(
            argv + ["--port", "0", "--port-file", reported, "--cert", os.path.join(self.dir, "srv.pem"),
                    "--key", os.path.join(self.dir, "srv.key")], reported)
        self.url = "https://127.0.0.1:%d" % self.port
        try:
            self.control("GET", ready_path)
        except BaseException:
            stop_server(self.process)
            raise

    def __exit__(self, *exc):
        stop_server(self.process)

    def control(self, method, path, payload=None):
        import json
        import urllib.request
        data = json.dumps(payload).encode() if payload is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, context=self.context, timeout=10) as r:
            return json.loads(r.read() or b"null")

"""Runs moto's server on 127.0.0.1 with its conditional writes made atomic, as S3's are, on a port
it binds itself: `moto_serve.py --port-file FILE` (and optionally -H HOST, -p PORT; port 0, the
default, is a port the kernel picks) writes the port to FILE once it listens (server_ports.py).

Moto checks If-None-Match and If-Match and then stores the object as two steps, and its server
answers requests on several threads, so two racing conditional PUTs of one key can both succeed.
The tests race table commits (put-if-absent of the next log or metadata file) across processes,
which needs S3's guarantee that exactly one such PUT wins. Requests carrying either header are
therefore served one at a time; all others stay concurrent.
"""
import argparse
import os
import signal
import threading

from moto.server import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import make_server

from server_ports import write_port_file

_conditional = threading.Lock()


class _AtomicConditionalWrites(DomainDispatcherApplication):
    def __call__(self, environ, start_response):
        if "HTTP_IF_NONE_MATCH" in environ or "HTTP_IF_MATCH" in environ:
            with _conditional:
                return super().__call__(environ, start_response)
        return super().__call__(environ, start_response)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-H", "--host", default="127.0.0.1")
    p.add_argument("-p", "--port", type=int, default=0, help="0: a free port the kernel picks")
    p.add_argument("--port-file", help="receives the port listened on, once the server listens")
    a = p.parse_args()
    app = _AtomicConditionalWrites(create_backend_app)
    app.debug = True  # as moto's own server runs it: error answers carry moto's details
    server = make_server(a.host, a.port, app, threaded=True)
    port = server.server_address[1]
    # Moto names its own endpoint (in queue URLs and the like) from this variable.
    os.environ["MOTO_PORT"] = str(port)
    # Leaves at once: moto keeps its state in memory only, and an exit through SystemExit can wait
    # on threads still serving requests (a server that stayed alive hung a test run).
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if a.port_file:
        write_port_file(a.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    main()

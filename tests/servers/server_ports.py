"""Test servers on ports they bind themselves: a server program is given port 0, the kernel picks a
free port at its bind, and the program reports the port it listens on, either in a port file
(written whole, by a rename, once it listens: `write_port_file`) or in a line of its standard
output (e.g. "... listens on https://127.0.0.1:41234"). No other process can take the port
between its choice and the bind, as it could when a test probed a free port and then started a
server on it.

The server side (`write_port_file`) needs only the standard library, so that servers run under
other interpreters (moto's) can use it too. The test's side is `start_server`.
"""
import os
import subprocess
import time


def write_port_file(path, port):
    """Writes `port` and a newline to `path` whole (a temporary file renamed over it)."""
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.replace(path + ".tmp", path)


def reported_port(text, marker=""):
    """The port of the first complete line of `text` that holds `marker`: the number that ends the
    line (after its last ':', when it has one); None while there is no such line."""
    for line in text.split("\n")[:-1]:
        if marker in line:
            tail = line.strip().rsplit(":", 1)[-1]
            if tail.isdigit():
                return int(tail)
    return None


def start_server(argv, report, marker="", stdout_report=False, env=None, stderr=None, timeout=60):
    """Runs `argv` and waits until it reports its port in the file `report` (a port file the
    program writes, or with `stdout_report` its standard output, redirected there) on a line
    holding `marker`. Returns (the process, the port). Raises RuntimeError, with the process
    stopped, when it exits first or reports nothing within `timeout` seconds."""
    if os.path.exists(report):
        os.remove(report)
    out = open(report, "w") if stdout_report else subprocess.DEVNULL
    try:
        process = subprocess.Popen(argv, env=env, stdout=out, stderr=stderr)
    finally:
        if stdout_report:
            out.close()
    deadline = time.monotonic() + timeout
    while True:
        port = None
        if os.path.exists(report):
            with open(report) as f:
                port = reported_port(f.read(), marker)
        if port:
            return process, port
        if process.poll() is not None or time.monotonic() > deadline:
            stop_server(process)
            raise RuntimeError("%s reported no port (exit status %s)" % (os.path.basename(argv[0]),
                                                                         process.returncode))
        time.sleep(0.025)


def stop_server(process, grace=10.0):
    """Stops a server started by `start_server` (SIGTERM) and waits for it; one still running after
    `grace` seconds is killed, so that a server hanging in its shutdown cannot hang the tests."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()

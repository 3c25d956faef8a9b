#!/usr/bin/env python3
"""The test servers under port churn: every server the tests start must come up on a port nothing
else can take, however busy the machine's ports are.

Runs in a private network namespace (`unshare -rn`, re-executing itself; exit 77, skipped, where
none can be made, so the churn never touches the machine's own ports). There churning processes
hold all but a few ports of 20000-31999 and half of the kernel's ephemeral range with listeners
that never answer, and keep releasing and taking random ones. It first shows the churn is real: ports
probed free (one picked at random, one the kernel gave) and bound again a moment later are often
taken by then, as happened to servers started on a probed port while other tests ran. Then,
concurrently:
  - every Python helper of tests/servers is started several times, and each must answer as itself
    (a TLS request checked against its own test CA, or a call only it can answer);
  - each `--gtest BINARY` runs the C++ tests that start servers (SERVER_TESTS).
Exit 0 when all of that passed.
"""
import argparse
import errno
import fcntl
import os
import pathlib
import random
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The C++ tests that start server programs (all other tests' servers run in the test's process).
SERVER_TESTS = ":".join([
    "S3Moto.*", "S3MotoObjects.*", "StorageOnS3.*", "StorageGcs.*", "StorageAdls.*", "StorageS3Tls.*",
    "SinkGlueMoto.*", "SinkRestCatalog.*", "IcebergSinkRest.*", "IcebergSinkGlue.*", "SinkUnityRegistration.*",
    "SinkDelta.ARegisteredTable*", "NetAwsCredentials.HttpsSources*"])
MARKER = "VAYL_PORT_CHURN_NAMESPACE"
STARTS = 3  # starts of each Python helper


def bring_loopback_up():
    """The namespace's loopback interface starts down; up it goes (SIOCGIFFLAGS, SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, req))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1 | 0x40))  # IFF_UP | IFF_RUNNING


def listener(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return s
    except OSError:
        s.close()
        return None


class Range:
    """Ports lo..hi of which `hold` are kept busy by listeners, `moves` swapped at a time."""

    def __init__(self, lo, hi, hold, moves=64):
        self.lo, self.hi, self.hold, self.moves = lo, hi, hold, moves
        self.held = {}

    def take(self, count):
        for _ in range(count * 4):
            if count == 0:
                return
            port = random.randint(self.lo, self.hi)
            if port not in self.held:
                s = listener(port)
                if s is not None:
                    self.held[port] = s
                    count -= 1

    def churn(self):
        for port in random.sample(list(self.held), min(self.moves, len(self.held))):
            self.held.pop(port).close()
        self.take(self.hold - len(self.held))


def churn(ready_path, lo, hi, hold):
    """A churning process: holds `hold` ports of lo..hi busy, reports readiness in `ready_path`,
    then churns until killed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    r = Range(lo, hi, min(hold, hard - 256))
    while len(r.held) < r.hold * 0.95:
        r.take(r.hold - len(r.held))
    with open(ready_path + ".tmp", "w") as f:
        f.write("%d\n" % len(r.held))
    os.replace(ready_path + ".tmp", ready_path)
    while True:
        r.churn()
        time.sleep(0.005)


def churners(work, processes):
    """Starts the churning processes, added to `processes`: together they hold all but 32 ports of
    20000-31999 and half of the ephemeral range, each at most 8000 sockets or what its descriptor
    limit allows (at most 8 processes: below that the churn is weaker). Returns how many ports
    they hold, once they hold them."""
    lo, hi = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    per_process = max(64, min(8000, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 256))
    plan = []
    for a, b, keep_free in ((20000, 31999, 32), (lo, hi, (hi - lo + 1) // 2)):
        parts = min(4, -(-(b - a + 1 - keep_free) // per_process))
        step = (b - a + 1) // parts
        for i in range(parts):
            first, last = a + i * step, (b if i == parts - 1 else a + (i + 1) * step - 1)
            plan.append((first, last, (last - first + 1) - keep_free // parts))
    held, readies = 0, []
    for i, (a, b, hold) in enumerate(plan):
        readies.append(str(work / ("churn-%d.ready" % i)))
        processes.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--churn", readies[-1],
                                           str(a), str(b), str(hold)]))
    for p, ready in zip(processes, readies):
        while not os.path.exists(ready):
            if p.poll() is not None:
                raise RuntimeError("a churning process failed")
            time.sleep(0.05)
        with open(ready) as f:
            held += int(f.read())
    return held


def probe_then_bind(pick, gap=0.2):
    """True when a port `pick` found free is taken `gap` seconds later."""
    port = pick()
    time.sleep(gap)
    s = listener(port)
    if s is None:
        return True
    s.close()
    return False


def random_free_port():  # as test servers' ports were once chosen: random, free now, below 32768
    while True:
        port = random.randint(20000, 31999)
        s = listener(port)
        if s is not None:
            s.close()
            return port


def kernel_free_port():  # the other old way: the kernel's pick for port 0, released at once
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def python_helpers(work):
    """Starts each Python helper STARTS times; the failures, as texts."""
    from azurite import Azurite, azurite_program
    from gcs_fake import GcsFake
    from iceberg_rest_fake import IcebergRestFake
    from moto_s3 import MotoS3, moto_python
    from tls_serve import FakeProcess

    class UnityFake(FakeProcess):
        def __enter__(self):
            self.start([sys.executable, os.path.join(HERE, "unity_fake.py"), "--token", "t"], "/_requests")
            return self

    def fakes(d):
        with GcsFake(d / "gcs") as gcs:
            gcs.put("b", "k", "v")
            assert gcs.objects() == {"b/k": b"v"}, gcs.objects()
        with IcebergRestFake(d / "rest", "--token", "t") as rest:
            assert rest.requests() == []
        with UnityFake(d / "unity") as unity:
            assert unity.control("GET", "/_requests") == []

    def azurite(d):
        with Azurite(d) as emulator:
            emulator.create_container("churn")
            emulator.put("churn", "k", "v")
            assert emulator.get("churn", "k") == b"v"
            ctx = ssl.create_default_context(cafile=emulator.ca)
            url = "https://127.0.0.1:%d/_requests" % emulator.token_port
            with urllib.request.urlopen(url, context=ctx, timeout=30) as r:
                assert r.read() == b"[]"

    def moto(d):
        with MotoS3() as s3:
            s3.ops(["bucket", "churn"], ["put", "churn", "k", "v"])
            assert s3.fetch("churn", str(d)) == ["k"]

    checks = [("fakes", fakes)]
    checks += [("azurite", azurite)] if azurite_program() else []
    checks += [("moto", moto)] if moto_python() else []
    failures = []
    for i in range(STARTS):
        for name, check in checks:
            d = work / ("%s-%d" % (name, i))
            d.mkdir()
            for sub in ("gcs", "rest", "unity"):
                (d / sub).mkdir()
            try:
                check(d)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append("%s start %d: %r" % (name, i + 1, e))
    print("python helpers: %d starts of %s" % (STARTS, ", ".join(n for n, _ in checks)), flush=True)
    return failures


def inside(args):
    bring_loopback_up()
    work = pathlib.Path(tempfile.mkdtemp(prefix="vayl-port-churn-"))
    processes = []
    try:
        held = churners(work, processes)
        print("churn: %d listeners held, below 32768 and in the ephemeral range" % held, flush=True)
        low = sum(probe_then_bind(random_free_port) for _ in range(10))
        kernel = sum(probe_then_bind(kernel_free_port) for _ in range(10))
        print("ports probed free and taken 0.2 s later: %d of 10 (random below 32768), %d of 10 (the kernel's "
              "pick)" % (low, kernel), flush=True)
        if low + kernel == 0:
            print("the churn took no probed port here (too few descriptors?): skipped")
            return 77
        binaries = [subprocess.Popen([b, "--gtest_filter=" + SERVER_TESTS, "--gtest_brief=1"])
                    for b in args.gtest]
        failures = python_helpers(work)
        for b, p in zip(args.gtest, binaries):
            if p.wait() != 0:
                failures.append("%s exited with %d" % (os.path.basename(b), p.returncode))
        for f in failures:
            print("FAILED:", f)
        return 1 if failures else 0
    finally:
        for p in processes:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--gtest", action="append", default=[], help="a C++ test binary to run under churn")
    p.add_argument("--churn", nargs=4, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.churn:
        churn(args.churn[0], *map(int, args.churn[1:]))
        return 0
    if os.environ.get(MARKER) != "1":
        try:
            r = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        except OSError as e:
            if e.errno != errno.ENOENT:
                raise
            r = None
        if r is None or r.returncode != 0:
            print("no private network namespace here (unshare -rn): skipped")
            return 77
        env = dict(os.environ, **{MARKER: "1"})
        return subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    return inside(args)


if __name__ == "__main__":
    sys.exit(main())

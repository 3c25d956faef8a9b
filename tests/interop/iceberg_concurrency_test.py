"""Four processes append ten times each to one Iceberg table at once (iceberg_tool hammer): every
commit lands as its own snapshot (40), every row is in the table once, and the table reads after
every commit (each writer scans it after each of its appends and fails on a missing or doubled
row). chdb reads the final table. The harness runs on a table from a store factory: a local
directory, and a prefix in a bucket of a moto S3 server (when an interpreter has moto), where the
conditional puts of the commits race through the S3 client."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from interop_common import CACHE, check, exit_code  # noqa: E402
from moto_s3 import MotoS3, moto_python  # noqa: E402

TOOL = os.path.join(os.environ.get("VAYL_INTEROP_TOOLS", ""), "iceberg_tool")
CHDB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chdb.mjs")
WRITERS, APPENDS = 4, 10


class LocalTable:
    """A table in a local directory: its location, the tool's environment, chdb's table function
    and the local folder that holds the table's files once the writers are done."""

    def __init__(self, tmp):
        self.location = os.path.join(tmp, "hammered")
        self.env = dict(os.environ)
        self.chdb_table = "icebergLocal('%s')" % self.location

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def files(self):
        return self.location


class S3Table:
    """A table below a prefix of a moto bucket, written through our S3 client."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.s3 = MotoS3()

    def __enter__(self):
        self.s3.__enter__()
        self.s3.ops(["bucket", "lake"])
        self.location = "s3://lake/hammered"
        self.env = dict(self.s3.environment(), VAYL_TEST_S3_ENDPOINT=self.s3.endpoint)
        self.chdb_table = "icebergS3('%s/lake/hammered/', '%s', '%s')" % (self.s3.endpoint, *self.s3.key)
        return self

    def __exit__(self, *exc):
        self.s3.__exit__(*exc)

    def files(self):
        into = os.path.join(self.tmp, "fetched")
        self.s3.fetch("lake", into)
        return os.path.join(into, "lake", "hammered")


def run(table, label):
    tool = lambda *args: subprocess.run([TOOL, *args], env=table.env, capture_output=True, text=True)  # noqa: E731
    created = tool("write", table.location, "create", "0", "0")
    check(label + ": the table is created", created.returncode == 0, created.stderr[-2000:])
    procs = [subprocess.Popen([TOOL, "hammer", table.location, str(w), str(APPENDS)], env=table.env,
                              stderr=subprocess.PIPE, text=True)
             for w in range(WRITERS)]
    errors = [p.communicate()[1] for p in procs]
    check(label + ": every writer committed and read its rows after each commit",
          all(p.returncode == 0 for p in procs), repr(errors))
    scan = tool("scan", table.location, "id")
    ids = sorted(json.loads(line)["id"] for line in scan.stdout.splitlines())
    want = sorted(w * 1000 + i for w in range(WRITERS) for i in range(APPENDS))
    check(label + ": every row once", ids == want, "%d rows %s" % (len(ids), scan.stderr[-500:]))
    if os.path.exists(os.path.join(CACHE, "node_modules", "chdb")):
        out = subprocess.run(["node", CHDB, "SELECT count() AS n, uniqExact(id) AS u FROM %s" % table.chdb_table],
                             capture_output=True, text=True, cwd="/")
        got = json.loads(out.stdout) if out.returncode == 0 else out.stderr[-2000:]
        check(label + ": chdb reads every row once", got == {"n": len(want), "u": len(want)}, repr(got))
    folder = table.files()
    names = os.listdir(os.path.join(folder, "metadata"))
    newest = max((n for n in names if n.endswith(".metadata.json")), key=lambda n: int(n.split("-")[0]))
    with open(os.path.join(folder, "metadata", newest)) as f:
        meta = json.load(f)
    check(label + ": 40 snapshots with sequence numbers 1..40",
          sorted(s["sequence-number"] for s in meta["snapshots"]) == list(range(1, WRITERS * APPENDS + 1)),
          "%d snapshots" % len(meta["snapshots"]))


def main():
    if not os.path.exists(TOOL):
        print("iceberg_tool not built")
        return 77
    with tempfile.TemporaryDirectory() as tmp, LocalTable(tmp) as table:
        run(table, "local")
    if moto_python() is None:
        print("skip the S3 race: no interpreter with moto and boto3")
    else:
        with tempfile.TemporaryDirectory() as tmp, S3Table(tmp) as table:
            run(table, "moto S3")
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())

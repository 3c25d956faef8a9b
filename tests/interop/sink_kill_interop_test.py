#!/usr/bin/env python3
"""Local overwrites of the Parquet accepted sink under SIGKILL and under a concurrent writer.

Killed: sink_tool overwrites a target of a few million rows (about fifteen parts, written as one
staged write of three chunks) with another row set and is killed at a random moment of the write;
DuckDB then reads what a reader listing the target's *.parquet sees at that moment (kept as a
snapshot of hard links, all snapshots read in one query at the end) and must find exactly the old
or the new rows (count, sum of ids and distinct ids), and the target's other files stay: its plain file always (linked
into the new content before the swap), its subdirectory too unless the write was killed between the swap and moving
the subdirectory over (then the target holds that write's commit marker and the subdirectory waits, whole, in the
write's old content beside the target). The next write cleans up what the killed one left: after a final complete
write, the subdirectory is back with its file and nothing of the killed writes remains beside or inside the target
(a write killed between creating its owner file and locking it counts as live for 10 s; the check then waits that
out and writes once more).

Concurrent: two writers overwrite one target at once, by sink_tool with two different row sets,
and by pipeline_tool running one configuration twice; the target ends with exactly one writer's
rows (for the pipeline: distinct primary keys = rows = the input's rows).
"""
import os
import glob
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_common import check, duckdb, duckdb_installed, exit_code  # noqa: E402

TOOLS = os.environ.get("VAYL_INTEROP_TOOLS", "")
SINK_TOOL = os.path.join(TOOLS, "sink_tool")
PIPELINE_TOOL = os.path.join(TOOLS, "pipeline_tool")
TRIALS = 20
# Two row sets: (first id, rows). Each write is about fifteen parts of 1 MB.
SETS = [(0, 2_000_000), (100_000_000, 1_500_000)]


def expected(row_set):
    start, n = row_set
    return {"n": str(n), "s": str(n * start + n * (n - 1) // 2), "d": str(n)}


def sink_command(target, row_set):
    start, n = row_set
    return [SINK_TOOL, "write", target, str(n), "snappy", "1000000", "overwrite", str(start), "3"]


class Snapshots:
    """What a reader listing *.parquet under a target sees at a moment: the listed files hard-linked
    into a snapshot directory of their own (nothing writes while one is taken), all read back by
    DuckDB in one query at the end."""

    def __init__(self, root):
        self.root = root
        self.expected = {}  # snapshot number -> (name, list of acceptable results)
        self.written_by_kill = {}  # snapshot number of a killed write -> the rows it was writing

    def take(self, target, name, acceptable):
        k = len(self.expected)
        d = os.path.join(self.root, "snap-%d" % k)
        os.makedirs(d)
        for f in glob.glob(os.path.join(target, "*.parquet")):
            os.link(f, os.path.join(d, os.path.basename(f)))
        self.expected[k] = (name, acceptable)
        return k

    def results(self):
        rows = duckdb("SELECT regexp_extract(filename, '/snap-([0-9]+)/', 1) AS k, count(*) AS n, sum(id) AS s,"
                      " count(DISTINCT id) AS d FROM read_parquet('{}/snap-*/*.parquet', filename=true)"
                      " GROUP BY k".format(self.root))
        return {int(r.pop("k")): r for r in rows}

def leftovers(target):
    """Entries of killed writes: beside the target, and inside it (markers, part temporaries)."""
    parent, name = os.path.split(target)
    beside = [e for e in os.listdir(parent) if e.startswith("." + name + ".vayl-")]
    inside = [e for e in os.listdir(target) if e.startswith(".vayl-") or ".tmp-" in e] if os.path.isdir(target) else []
    return beside + inside


def subdirectory_in_unfinished_swap(target):
    """Whether `sub` waits in a killed write's old content beside the target, that write's commit
    marker still in the target (the swap done, the subdirectory not yet moved over)."""
    parent, name = os.path.split(target)
    for marker in glob.glob(os.path.join(target, ".vayl-*.commit")):
        write_id = os.path.basename(marker)[len(".vayl-"):-len(".commit")]
        old = glob.glob(os.path.join(parent, ".%s.vayl-%s.*" % (name, write_id), "sub", "inner.txt"))
        if old:
            return True
    return False


def other_files_stay(target):
    return os.path.isfile(os.path.join(target, "notes.txt")) and os.path.isfile(os.path.join(target, "sub", "inner.txt"))


def killed_overwrites(tmp, snaps):
    target = os.path.join(tmp, "out")
    full = 0.0
    for row_set in SETS + SETS:  # the longer of the two writes, each timed twice
        began = time.monotonic()
        subprocess.run(sink_command(target, row_set), check=True, capture_output=True)
        full = max(full, time.monotonic() - began)
    with open(os.path.join(target, "notes.txt"), "w") as f:
        f.write("not a part")
    os.makedirs(os.path.join(target, "sub"))
    with open(os.path.join(target, "sub", "inner.txt"), "w") as f:
        f.write("kept")
    seed = int.from_bytes(os.urandom(4), "little")
    rng = random.Random(seed)
    print("seed %d, one write %.2f s" % (seed, full))
    # The rows after a kill are those of either set; each next write writes the other set.
    left_behind = 0
    in_swap_gap = 0
    for trial in range(TRIALS):
        new = trial % 2
        p = subprocess.Popen(sink_command(target, SETS[new]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Half the kills anywhere in the write, half around its end, where the swap happens.
        time.sleep(rng.uniform(0.0, full) if trial % 4 < 2 else rng.uniform(0.6 * full, 1.4 * full))
        p.kill()
        p.wait()
        k = snaps.take(target, "killed write %d: the old or the new rows, whole" % trial,
                       [expected(SETS[0]), expected(SETS[1])])
        snaps.written_by_kill[k] = expected(SETS[new])
        kept = other_files_stay(target)
        if not kept and os.path.isfile(os.path.join(target, "notes.txt")) and subdirectory_in_unfinished_swap(target):
            kept = True
            in_swap_gap += 1
        check("trial %d: other files of the target stay" % trial, kept,
              str(sorted(os.listdir(target)) if os.path.isdir(target) else "target missing") + " beside: " +
              str(sorted(os.listdir(tmp))))
        if leftovers(target):
            left_behind += 1
    print("killed writes that left something behind: %d of %d (%d between the swap and moving the subdirectory)"
          % (left_behind, TRIALS, in_swap_gap))
    subprocess.run(sink_command(target, SETS[0]), check=True, capture_output=True)
    fresh_owners = [e for e in leftovers(target) if e.endswith(".owner-new")]
    if fresh_owners and len(fresh_owners) == len(leftovers(target)):
        # Killed between creating the owner file and locking it: live for 10 s after its creation.
        newest = max(os.path.getmtime(os.path.join(tmp, e)) for e in fresh_owners)
        print("an unlocked owner file %.1f s old: waiting out its 10 s" % (time.time() - newest))
        time.sleep(max(0.0, newest + 10.5 - time.time()))
        subprocess.run(sink_command(target, SETS[0]), check=True, capture_output=True)
    snaps.take(target, "a complete write after the kills", [expected(SETS[0])])
    check("nothing of the killed writes is left", leftovers(target) == [], str(leftovers(target)))
    check("the target's other files are back after a complete write", other_files_stay(target),
          str(sorted(os.listdir(target))))


def concurrent_sink_overwrites(tmp, snaps):
    target = os.path.join(tmp, "both")
    for round_ in range(2):
        procs = [subprocess.Popen(sink_command(target, s), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for s in SETS]
        errs = [p.communicate()[1] for p in procs]
        check("round %d: both writers succeed" % round_, all(p.returncode == 0 for p in procs), str(errs))
        snaps.take(target, "round %d: one writer's rows" % round_, [expected(SETS[0]), expected(SETS[1])])


CONFIG = """version: "1.0"
entities:
  - name: items
    source: {{format: csv, path: {root}/in, options: {{separator: ","}}}}
    sink:
      write_mode: overwrite
      accepted: {{format: parquet, path: {root}/out/items, options: {{max_size_per_file: 2000000}}}}
    policy: {{severity: warn}}
    schema:
      primary_key: [id]
      columns:
        - {{name: id, type: int64, nullable: false}}
        - {{name: note, type: string}}
"""


def concurrent_pipeline_runs(tmp, snaps):
    root = os.path.join(tmp, "pipeline")
    os.makedirs(os.path.join(root, "in"))
    rows = 150_000
    for k in range(3):
        with open(os.path.join(root, "in", "part%d.csv" % k), "w") as f:
            f.write("id,note\n")
            for i in range(k * rows // 3, (k + 1) * rows // 3):
                f.write("%d,note %d\n" % (i, i))
    config = os.path.join(root, "vayl.yaml")
    with open(config, "w") as f:
        f.write(CONFIG.format(root=root))
    for round_ in range(2):
        procs = [subprocess.Popen([PIPELINE_TOOL, config, "run%d%d" % (round_, k)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for k in range(2)]
        outs = [p.communicate() for p in procs]
        check("pipeline round %d: both runs succeed" % round_, all(p.returncode == 0 for p in procs),
              str([o[1][-500:] for o in outs]))
        snaps.take(os.path.join(root, "out", "items"), "pipeline round %d: distinct keys = rows = input rows" % round_,
                   [{"n": str(rows), "s": str(rows * (rows - 1) // 2), "d": str(rows)}])


def main():
    if not duckdb_installed() or not os.path.exists(SINK_TOOL) or not os.path.exists(PIPELINE_TOOL):
        print("skipped: DuckDB or the interop tools are not installed")
        return 77
    tmp = tempfile.mkdtemp(prefix="vayl-sink-kill-")
    try:
        snaps = Snapshots(os.path.join(tmp, "snapshots"))
        killed_overwrites(tmp, snaps)
        concurrent_sink_overwrites(tmp, snaps)
        concurrent_pipeline_runs(tmp, snaps)
        seen = snaps.results()
        for k, (name, acceptable) in sorted(snaps.expected.items()):
            check(name, seen.get(k) in acceptable, str(seen.get(k, "no rows")))
        done = sum(1 for k, rows in snaps.written_by_kill.items() if seen.get(k) == rows)
        print("killed writes whose new rows were in place: %d of %d" % (done, len(snaps.written_by_kill)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""PII hashes computed by us and by Python's hashlib and hmac (an independent implementation).

Random values of every length from 0 to 300 bytes (so that the padding falls in one block, in
two, and on every block edge), non-ASCII texts, empty texts and nulls, more rows than one worker
chunk, hashed plain and under keys of 0, 5, 64, 65 and 200 bytes (longer keys are hashed first),
once with the CPU's SHA extensions (when present) and once with the portable block function.
"""
import hashlib
import hmac
import os
import random
import subprocess
import sys

from interop_common import check, exit_code

TOOLS = os.environ.get("VAYL_INTEROP_TOOLS", "")
TOOL = os.path.join(TOOLS, "checks_tool")


def values(rng, count):
    alphabet = "abcXYZ019@.-_ éßøλЖ中文🙂"
    out = []
    for i in range(count):
        if i % 23 == 5:
            out.append(None)
            continue
        if i < 301:
            size = i  # every length once, in bytes
            out.append(bytes(rng.randrange(256) for _ in range(size)))
            continue
        text = "".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 8, 20, 30, 54, 60, 70, 130])))
        out.append(text.encode("utf-8"))
    return out


def ours(key, vals, mode):
    lines = ["-" if key is None else key.hex()]
    lines += ["-" if v is None else v.hex() for v in vals]
    out = subprocess.run([TOOL, "hash", mode], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("checks_tool failed: " + out.stderr)
    return out.stdout.splitlines()


def expected(key, vals):
    out = []
    for v in vals:
        if v is None:
            out.append("-")
        elif key is None:
            out.append(hashlib.sha256(v).hexdigest())
        else:
            out.append(hmac.new(key, v, hashlib.sha256).hexdigest())
    return out


def main():
    if not os.path.exists(TOOL):
        print("skipped: checks_tool not built")
        return 77
    rng = random.Random(20261219)
    vals = values(rng, 40000)
    keys = [None, b"", b"k3y!\xc3\xa9", bytes(range(1, 65)), bytes(range(1, 66)), b"long-key-" * 22]
    # Byte values as keys are fine for the hasher, but a key is configuration text: keep it UTF-8.
    keys = [k if k is None else k.decode("utf-8", "replace").encode("utf-8") for k in keys]
    for mode in ("accelerated", "portable"):
        for key in keys:
            # The portable pass over a slice: it is only there to agree with the same reference.
            sample = vals if mode == "accelerated" else vals[:2000]
            got = ours(key, sample, mode)
            want = expected(key, sample)
            bad = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
            label = "%s key=%s" % (mode, "none" if key is None else "%d bytes" % len(key))
            detail = "" if not bad else "row %d: %s != %s" % (bad[0], got[bad[0]], want[bad[0]])
            check(label, len(got) == len(want) and not bad, detail or "%d lines for %d" % (len(got), len(want)))
    return exit_code()


if __name__ == "__main__":
    sys.exit(main())

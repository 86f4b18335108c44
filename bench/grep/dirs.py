#!/usr/bin/env python3
"""list_files and search_files on one directory of 25,000 to 200,000 entries: the time per
entry must stay flat (no quadratic work)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

driver = sys.argv[1]


def timed(tool, args, rounds=5):
    ts = []
    for _ in range(rounds):
        t = time.perf_counter()
        p = subprocess.run([driver, tool, json.dumps(args)], stdout=subprocess.PIPE, check=True)
        ts.append(time.perf_counter() - t)
    return statistics.median(ts), p.stdout


print(f"{'entries':>8} {'list_files':>11} {'us/entry':>9} {'search *7*':>11} {'us/entry':>9}")
for n in (25_000, 50_000, 100_000, 200_000):
    d = tempfile.mkdtemp(prefix="orvex-bench-dir-")
    try:
        for i in range(n):
            open(os.path.join(d, f"file{i:06d}.txt"), "w").close()
        lt, out = timed("list_files", {"path": d})
        assert out.count(b"\n") == n
        st, out = timed("search_files", {"path": d, "pattern": "*7*"})
        assert out.count(b"\n") == 100
        print(f"{n:8} {lt:11.3f} {lt / n * 1e6:9.2f} {st:11.3f} {st / n * 1e6:9.2f}")
    finally:
        shutil.rmtree(d)

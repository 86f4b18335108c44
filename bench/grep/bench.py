#!/usr/bin/env python3
"""Times grep_content (through the driver) against `grep -rn` and `rg -n`, interleaved,
and checks that it printed the same lines (its 50-per-file cap applied to the others)."""
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

driver, corpus, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.chdir(os.path.dirname(corpus))
root = os.path.basename(corpus)

CASES = [
    ("literal", "BOOST_ASSERT", ["grep", "-rna"]),
    ("regex", r"std::\w+_ptr<", ["grep", "-rnaE"]),
    ("rare", "TIOCSCTTY", ["grep", "-rna"]),
]
have_rg = shutil.which("rg") is not None


def run(cmd):
    t = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t, p.stdout


def by_file(out, sep):
    files = collections.OrderedDict()
    for line in out.decode("utf-8", "replace").splitlines():
        if line == "... [truncated, more matches exist]":
            files[last].append(line)
            continue
        path, num, text = line.split(":", 2)
        if sep and text.startswith(" "):
            text = text[1:]
        files.setdefault(path, []).append((int(num), text))
        last = path
    return files


def capped(files):
    out = {}
    for path, lines in files.items():
        lines = sorted(lines)
        out[path] = lines[:50] + (["... [truncated, more matches exist]"] if len(lines) > 50 else [])
    return out


print(f"rounds: {rounds}, cpus: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f}")
print(f"{'case':8} {'ours':>8} {'grep':>8} {'rg':>8} {'ours/grep':>10} {'ours/rg':>8}  lines")
for name, pattern, grep_cmd in CASES:
    args = json.dumps({"pattern": pattern, "path": root})
    cmds = {"ours": [driver, "grep_content", args], "grep": grep_cmd + [pattern, root]}
    if have_rg:
        cmds["rg"] = ["rg", "-n", pattern, root]
    times = {k: [] for k in cmds}
    outs = {}
    for k, c in cmds.items():  # warm the page cache and keep one output of each
        outs[k] = run(c)[1]
    for _ in range(rounds):
        for k, c in cmds.items():
            times[k].append(run(c)[0])
    med = {k: statistics.median(v) for k, v in times.items()}
    ours = by_file(outs["ours"], True)
    ok = ours == capped(by_file(outs["grep"], False))
    if not ok:
        print(f"  {name}: output differs from grep's")
    if have_rg and capped(by_file(outs["rg"], False)) != ours:
        print(f"  {name}: output differs from rg's")
    rg = f"{med['rg']:8.3f}" if have_rg else f"{'-':>8}"
    rg_ratio = f"{med['ours'] / med['rg']:8.2f}" if have_rg else f"{'-':>8}"
    n = sum(len(v) for v in ours.values())
    print(f"{name:8} {med['ours']:8.3f} {med['grep']:8.3f} {rg} {med['ours'] / med['grep']:10.2f} {rg_ratio}  {n}")

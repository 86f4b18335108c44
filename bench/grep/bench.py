#!/usr/bin/env python3
"""Times grep_content against `grep -rn` and `rg -n` over a sweep of core counts, interleaved,
and checks that it printed the same lines (its 50-per-file cap applied to the others).

grep_content runs two ways: through tool_driver (one call per process) and, when a server
binary is given, through POST /api/tool/call on one running server. At each core count n every
command runs under `taskset -c 0-(n-1)`; the server is moved there with `taskset -a -p`, which
pins every thread it has (and so every thread it starts later).

Usage: bench.py DRIVER CORPUS ROUNDS [--server BINARY] [--cores 1,2,4,8,15]
"""
import argparse
import collections
import http.client
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("driver")
ap.add_argument("corpus")
ap.add_argument("rounds", type=int)
ap.add_argument("--server", help="orvex binary: also time POST /api/tool/call")
ap.add_argument("--cores", help="core counts, e.g. 1,2,4,8 (default 1,2,4,8 and all)")
opts = ap.parse_args()

corpus = os.path.abspath(opts.corpus)
driver = os.path.abspath(opts.driver)
binary = os.path.abspath(opts.server) if opts.server else None
os.chdir(os.path.dirname(corpus))
root = os.path.basename(corpus)
ncpu = len(os.sched_getaffinity(0))
cores = [int(c) for c in opts.cores.split(",")] if opts.cores else sorted(
    {c for c in (1, 2, 4, 8) if c < ncpu} | {ncpu})

CASES = [
    ("literal", "BOOST_ASSERT", ["grep", "-rna"]),
    ("regex", r"std::\w+_ptr<", ["grep", "-rnaE"]),
    ("rare", "TIOCSCTTY", ["grep", "-rna"]),
]
TRUNC = "... [truncated, more matches exist]"
have_rg = shutil.which("rg") is not None


def pinned(cmd, n):
    return ["taskset", "-c", f"0-{n - 1}"] + cmd


def run(cmd):
    """Wall and CPU seconds of one command, and its output."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime, p.stdout


class Server:
    """One orvex server in a temporary home; grep_content through POST /api/tool/call."""

    def __init__(self, binary):
        self.tmp = tempfile.mkdtemp(prefix="orvex-bench-grep-")
        home, cfg, stubs = (os.path.join(self.tmp, d) for d in ("home", "config", "bin"))
        os.makedirs(home)
        os.makedirs(cfg)
        write_stubs(stubs)
        self.proc, port = start_server(binary, home, cfg, stubs)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.ticks = os.sysconf("SC_CLK_TCK")

    def pin(self, n):
        subprocess.run(["taskset", "-a", "-p", "-c", f"0-{n - 1}", str(self.proc.pid)],
                       check=True, stdout=subprocess.DEVNULL)

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.ticks

    def grep(self, pattern):
        # The server's working directory is its home: the corpus goes by its full path, and
        # the printed paths lose that prefix so that they compare with the others'.
        body = json.dumps({"tool": "grep_content", "args": {"pattern": pattern, "path": corpus}})
        c0 = self.cpu()
        t = time.perf_counter()
        self.conn.request("POST", "/api/tool/call", body, {"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        data = resp.read()
        wall = time.perf_counter() - t
        cpu = self.cpu() - c0
        if resp.status != 200:
            raise SystemExit(f"POST /api/tool/call: {resp.status} {data[:200]!r}")
        res = json.loads(data)["result"]
        if res["is_error"]:
            raise SystemExit("grep_content: " + res["content"])
        prefix = os.path.dirname(corpus) + "/"
        out = "".join(l[len(prefix):] if l.startswith(prefix) else l
                      for l in res["content"].splitlines(True))
        return wall, cpu, out.encode()

    def close(self):
        self.conn.close()
        stop_server(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)


def by_file(out, sep):
    files = collections.OrderedDict()
    last = None
    for line in out.decode("utf-8", "replace").splitlines():
        if line == TRUNC:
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
        out[path] = lines[:50] + ([TRUNC] if len(lines) > 50 else [])
    return out


server = Server(binary) if binary else None
try:
    print(f"rounds: {opts.rounds}, cpus: {ncpu}, cores: {cores}, load: {os.getloadavg()[0]:.1f}")
    # Equality once per case, unpinned, which also warms the page cache.
    for name, pattern, grep_cmd in CASES:
        ours = run([driver, "grep_content", json.dumps({"pattern": pattern, "path": root})])[2]
        mine = by_file(ours, True)
        if capped(by_file(run(grep_cmd + [pattern, root])[2], False)) != mine:
            print(f"  {name}: output differs from grep's")
        if have_rg and capped(by_file(run(["rg", "-n", pattern, root])[2], False)) != mine:
            print(f"  {name}: output differs from rg's")
        if server and server.grep(pattern)[2] != ours:
            print(f"  {name}: POST /api/tool/call differs from the driver's")
        print(f"  {name}: {sum(len(v) for v in mine.values())} lines")

    kinds = ["drv"] + (["api"] if server else [])
    head = " ".join(f"{k:>6}" for k in kinds + ["grep", "rg"])
    ratios = " ".join(f"{k + '/' + p:>9}" for k in kinds for p in ["grep", "rg"])
    print(f"\nmedian wall ms\n{'n':>3} {'case':8} {head} {ratios}  load")
    cpu_rows = []
    for n in cores:
        if server:
            server.pin(n)
        for name, pattern, grep_cmd in CASES:
            cmds = {
                "drv": lambda p=pattern: run(pinned([driver, "grep_content",
                                                     json.dumps({"pattern": p, "path": root})], n)),
                "grep": lambda p=pattern, g=grep_cmd: run(pinned(g + [p, root], n)),
            }
            if server:
                cmds["api"] = lambda p=pattern: server.grep(p)
            if have_rg:
                cmds["rg"] = lambda p=pattern: run(pinned(["rg", "-n", p, root], n))
            wall = {k: [] for k in cmds}
            cpu = {k: [] for k in cmds}
            for k, f in cmds.items():  # one warm-up run each at this core count
                f()
            for _ in range(opts.rounds):
                for k, f in cmds.items():
                    w, c, _ = f()
                    wall[k].append(w)
                    cpu[k].append(c)
            med = {k: statistics.median(v) * 1000 for k, v in wall.items()}
            mcpu = {k: statistics.median(v) * 1000 for k, v in cpu.items()}
            cell = lambda d, k: f"{d[k]:6.0f}" if k in d else f"{'-':>6}"
            ratio = lambda a, b: f"{med[a] / med[b]:9.2f}" if a in med and b in med else f"{'-':>9}"
            print(f"{n:3} {name:8} {' '.join(cell(med, k) for k in kinds + ['grep', 'rg'])} "
                  f"{' '.join(ratio(k, p) for k in kinds for p in ['grep', 'rg'])}  "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
            cpu_rows.append(f"{n:3} {name:8} {' '.join(cell(mcpu, k) for k in kinds + ['grep', 'rg'])}")
    print(f"\nmedian CPU ms (user + system; api: the server's)\n{'n':>3} {'case':8} {head}")
    print("\n".join(cpu_rows))
finally:
    if server:
        server.close()

#!/usr/bin/python3
"""Latency of GET /api/mcp and GET /api/mcp/status with the default registry.

Starts the binary with a fresh temporary HOME and XDG_CONFIG_HOME (no registry file, so the
sixteen default servers) and a `starship` stub first on PATH; the rest of PATH is the
caller's, so `npx` is looked up as on a developer's machine. A Crush configuration with two
servers is written first, so that every status also reads and parses it. Then, on one
kept-alive connection, the two routes are requested alternately, `requests` times each after
ten warm-up requests, and the median, 90th percentile and extremes of each are printed in
milliseconds, with the load average before and after.

Usage: bench.py BINARY [requests]
"""

import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

ROUTES = ["/api/mcp", "/api/mcp/status"]


def start(binary):
    root = tempfile.mkdtemp(prefix="orvex-bench-mcp-")
    home, cfg, stubs = (os.path.join(root, d) for d in ("home", "config", "bin"))
    os.makedirs(cfg)
    write_stubs(stubs)
    crush = os.path.join(home, ".config", "crush")
    os.makedirs(crush)
    with open(os.path.join(crush, "crush.json"), "w") as f:
        json.dump({"mcps": {"memory": {"command": "npx"}, "fetch": {"command": "npx"}}}, f)
    proc, port = start_server(binary, home, cfg, stubs, timeout=60)
    return proc, port, root


def stop(proc, root):
    stop_server(proc)
    shutil.rmtree(root, ignore_errors=True)


def get(conn, path):
    t0 = time.perf_counter()
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    ms = (time.perf_counter() - t0) * 1000
    if resp.status != 200:
        raise SystemExit(f"{path}: {resp.status} {body[:200]!r}")
    return ms, json.loads(body)


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    print(f"load average before: {os.getloadavg()}")
    proc, port, root = start(binary)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        _, first = get(conn, "/api/mcp")
        print(f"servers: {len(first['servers'])}, statuses: {len(first['statuses'])}, "
              f"healthy: {sum(s['healthy'] for s in first['statuses'])}")
        for _ in range(10):
            for r in ROUTES:
                get(conn, r)
        times = {r: [] for r in ROUTES}
        for _ in range(n):
            for r in ROUTES:
                times[r].append(get(conn, r)[0])
        for r in ROUTES:
            t = sorted(times[r])
            p90 = t[int(len(t) * 0.9) - 1]
            print(f"{r:18} n={len(t)} median {statistics.median(t):.2f} ms, p90 {p90:.2f} ms, "
                  f"min {t[0]:.2f} ms, max {t[-1]:.2f} ms")
    finally:
        stop(proc, root)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()

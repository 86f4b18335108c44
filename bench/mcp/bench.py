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
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROUTES = ["/api/mcp", "/api/mcp/status"]


def start(binary):
    root = tempfile.mkdtemp(prefix="orvex-bench-mcp-")
    for d in ("home", "config", "bin"):
        os.mkdir(os.path.join(root, d))
    stub = os.path.join(root, "bin", "starship")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\necho 'starship 1.20.0'\n")
    os.chmod(stub, 0o755)
    crush = os.path.join(root, "home", ".config", "crush")
    os.makedirs(crush)
    with open(os.path.join(crush, "crush.json"), "w") as f:
        json.dump({"mcps": {"memory": {"command": "npx"}, "fetch": {"command": "npx"}}}, f)
    env = dict(os.environ, HOME=os.path.join(root, "home"),
               XDG_CONFIG_HOME=os.path.join(root, "config"),
               PATH=os.path.join(root, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    proc = subprocess.Popen([binary, "--no-open", "--port=0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    log = ""
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        log += line
        m = re.search(r"Listening on http://127\.0\.0\.1:(\d+)", line)
        if m:
            return proc, int(m.group(1)), root
    proc.kill()
    raise SystemExit(f"{binary} did not start: {log}")


def stop(proc, root):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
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

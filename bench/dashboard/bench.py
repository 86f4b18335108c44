#!/usr/bin/python3
"""The Dashboard's routes with 300 extra processes running.

Starts 300 `sleep` processes, then the binary with a fresh temporary HOME and XDG_CONFIG_HOME
(a 2,000-line .bash_history and a 500-line extended .zsh_history, the default MCP and
language-server catalogues, no skills) and a `starship` stub first on PATH; the rest of PATH is
the caller's, so the real `ps` runs.

1. Latency: on one kept-alive connection, GET /api/system/metrics and GET
   /api/running-processes alternately, `requests` times each after ten warm-up rounds, with
   `ps aux` itself timed between them (run from here, so it carries this script's own start
   cost too) as the floor of the process route. Median, 90th percentile and extremes in ms.
2. Polling: for `poll seconds` (default 60) the four Dashboard routes every 5 s, each on a
   connection of its own as a browser's parallel loads are; then the same time without any
   request. For each period the server's own CPU time (utime + stime of /proc/<pid>/stat)
   and that of the children it waited for (`ps`, cutime + cstime), as a share of one core.

Usage: bench.py BINARY [requests] [poll seconds]
"""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

DASHBOARD = ["/api/dashboard/status", "/api/recent-commands", "/api/running-processes",
             "/api/system/metrics"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, waited-for children) CPU seconds of pid."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14-17 of the file: utime stime cutime cstime, counted here from field 3.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def write_home(home):
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, ".bash_history"), "w") as f:
        for i in range(2000):
            f.write(f"git commit -m 'change {i}'\n" if i % 3 else f"# {i}\n")
    with open(os.path.join(home, ".zsh_history"), "w") as f:
        for i in range(500):
            f.write(f": {1700000000 + i}:0;make test-{i}\n")


def get(conn, path):
    t0 = time.perf_counter()
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    ms = (time.perf_counter() - t0) * 1000
    if resp.status != 200:
        raise SystemExit(f"{path}: {resp.status} {body[:200]!r}")
    return ms, json.loads(body)


def summary(name, t):
    t = sorted(t)
    p90 = t[int(len(t) * 0.9) - 1]
    return (f"{name:26} n={len(t)} median {statistics.median(t):6.2f} ms, p90 {p90:6.2f} ms, "
            f"min {t[0]:6.2f} ms, max {t[-1]:6.2f} ms")


def latency(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    _, procs = get(conn, "/api/running-processes")
    print(f"processes on the machine: {count_processes()}, "
          f"matching the keywords: {len(procs['processes'] or [])}")
    for _ in range(10):
        get(conn, "/api/system/metrics")
        get(conn, "/api/running-processes")
    times = {"/api/system/metrics": [], "/api/running-processes": [], "ps aux (alone)": []}
    for _ in range(n):
        times["/api/system/metrics"].append(get(conn, "/api/system/metrics")[0])
        times["/api/running-processes"].append(get(conn, "/api/running-processes")[0])
        t0 = time.perf_counter()
        subprocess.run(["ps", "aux"], stdout=subprocess.DEVNULL, check=True)
        times["ps aux (alone)"].append((time.perf_counter() - t0) * 1000)
    conn.close()
    for name, t in times.items():
        print(summary(name, t))


def count_processes():
    return sum(1 for d in os.listdir("/proc") if d.isdigit())


def poll(pid, port, seconds):
    """The four routes every 5 s, in parallel, each on its own connection."""
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=30) for _ in DASHBOARD]
    start = time.monotonic()
    before = cpu_seconds(pid)
    ticks = 0
    while time.monotonic() - start < seconds:
        threads = [threading.Thread(target=get, args=(c, p)) for c, p in zip(conns, DASHBOARD)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ticks += 1
        time.sleep(max(0.0, start + ticks * 5 - time.monotonic()))
    after = cpu_seconds(pid)
    wall = time.monotonic() - start
    for c in conns:
        c.close()
    return ticks, wall, after[0] - before[0], after[1] - before[1]


def idle(pid, seconds):
    start = time.monotonic()
    before = cpu_seconds(pid)
    time.sleep(seconds)
    after = cpu_seconds(pid)
    return time.monotonic() - start, after[0] - before[0], after[1] - before[1]


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    print(f"load average before: {os.getloadavg()}")
    sleepers = [subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL) for _ in range(300)]
    root = tempfile.mkdtemp(prefix="orvex-bench-dashboard-")
    proc = None
    try:
        home, cfg, stubs = (os.path.join(root, d) for d in ("home", "config", "bin"))
        os.makedirs(cfg)
        write_stubs(stubs)
        write_home(home)
        proc, port = start_server(binary, home, cfg, stubs, timeout=120)
        latency(port, n)
        ticks, wall, own, children = poll(proc.pid, port, seconds)
        print(f"polled {ticks} times in {wall:.1f} s: server {own:.2f} s CPU = "
              f"{100 * own / wall:.2f} % of a core; with its ps children "
              f"{100 * (own + children) / wall:.2f} %")
        wall, own, children = idle(proc.pid, seconds)
        print(f"idle {wall:.1f} s: server {own:.2f} s CPU = {100 * own / wall:.2f} % of a core")
    finally:
        if proc is not None:
            stop_server(proc)
        for s in sleepers:
            s.kill()
        for s in sleepers:
            s.wait()
        shutil.rmtree(root, ignore_errors=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()

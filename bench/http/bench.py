#!/usr/bin/env python3
"""GET /api/info throughput of orvex against Go's net/http serving the same answer.

Usage: bench.py ORVEX_BINARY GO_INFO_SERVER_BINARY ROUNDS SECONDS [EARLIER_ORVEX_BINARY]

The servers run for the whole benchmark; wrk (-t2 -c100) goes from one to the next, the
order turned every round, and the medians and their ratios to Go are printed. Then each
takes wrk -c1000 once: errors, and the server's resident memory at start, before, at its
peak and a few seconds after, with its thread count under load. An earlier orvex binary,
when given, runs beside them as "before".
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def write_home(root):
    home = os.path.join(root, "home")
    cfg = os.path.join(root, "xdg")
    stubs = os.path.join(root, "stubs")
    for d in (home, os.path.join(cfg, "orvex"), stubs):
        os.makedirs(d, exist_ok=True)
    # Start-up installs starship when it is missing from PATH.
    stub = os.path.join(stubs, "starship")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\necho 'starship 1.20.0'\n")
    os.chmod(stub, 0o755)
    with open(os.path.join(cfg, "orvex", "config.yaml"), "w") as f:
        f.write("version: 0.8.0\nprofile:\n    pseudo: bench\n")
    return home, cfg, stubs


def start(argv, env, cwd):
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 120
    log = b""
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        log += line
        m = re.search(rb"Listening on \S*:(\d+)", line)
        if m:
            # Keep draining the log so that the process never blocks on a full pipe.
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("%s did not start:\n%s" % (argv[0], log.decode(errors="replace")))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wrk(port, conns, seconds):
    out = subprocess.run(["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, "--latency",
                          "http://127.0.0.1:%d/api/info" % port],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    # wrk's kinds of error: connect, read, write, timeout (no answer within 2 s), non-2xx.
    kinds = [0, 0, 0, 0, 0]
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        kinds[:4] = [int(g) for g in m.groups()]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        kinds[4] = int(m.group(1))
    errors = sum(kinds)
    lat = {}
    for p in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M)
        if m:
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
            lat[p] = float(m.group(1)) * scale
    return {"rps": rps, "total": total, "errors": errors, "kinds": kinds, "p50": lat.get("50"),
            "p99": lat.get("99")}


def errorKinds(r):
    names = ("connect", "read", "write", "timeout", "non-2xx")
    parts = ["%s %d" % (n, k) for n, k in zip(names, r["kinds"]) if k]
    return " (%s)" % ", ".join(parts) if parts else ""


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def load1():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def c1000(name, proc, port, seconds, start_rss):
    idle = status_kb(proc.pid, "VmRSS")
    peak = [idle, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], status_kb(proc.pid, "VmRSS"))
            peak[1] = max(peak[1], status_kb(proc.pid, "Threads"))
            time.sleep(0.2)

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    r = wrk(port, 1000, seconds)
    done.set()
    t.join()
    time.sleep(5)
    after = status_kb(proc.pid, "VmRSS")
    print("%-6s -c1000: %9.0f req/s  %8d requests  %d errors%s  RSS at start %.1f MB, before "
          "%.1f MB, peak %.1f MB, 5 s after %.1f MB; threads at peak %d"
          % (name, r["rps"], r["total"], r["errors"], errorKinds(r), start_rss / 1024, idle / 1024,
             peak[0] / 1024, after / 1024, peak[1]))


def main():
    orvex, go_server, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    earlier = sys.argv[5] if len(sys.argv) > 5 else None
    root = tempfile.mkdtemp(prefix="orvex-bench-http-")
    procs = []
    try:
        home, cfg, stubs = write_home(root)
        env = dict(os.environ)
        env.update(HOME=home, XDG_CONFIG_HOME=cfg,
                   PATH=stubs + ":" + env.get("PATH", "/usr/bin:/bin"))
        ox, ox_port = start([orvex, "--no-open", "--port=0"], env, home)
        procs.append(ox)
        go, go_port = start([go_server, "0"], dict(os.environ), root)
        procs.append(go)
        running = {"orvex": (ox, ox_port), "go": (go, go_port)}
        if earlier:
            # Its own home: the two must not share stores.
            home2, cfg2, _ = write_home(os.path.join(root, "before"))
            env2 = dict(env, HOME=home2, XDG_CONFIG_HOME=cfg2)
            old, old_port = start([earlier, "--no-open", "--port=0"], env2, home2)
            procs.append(old)
            running["before"] = (old, old_port)
        start_rss = {n: status_kb(p.pid, "VmRSS") for n, (p, _) in running.items()}
        servers = [(n, port) for n, (_, port) in running.items()]
        for _, port in servers:  # warm-up
            wrk(port, 100, 2)
        results = {n: [] for n, _ in servers}
        for i in range(rounds):
            k = i % len(servers)
            order = servers[k:] + servers[:k]
            line = []
            for name, port in order:
                r = wrk(port, 100, seconds)
                results[name].append(r)
                line.append("%s %.0f req/s (p50 %.2f ms, p99 %.2f ms, %d errors%s)"
                            % (name, r["rps"], r["p50"] or -1, r["p99"] or -1, r["errors"],
                               errorKinds(r)))
            print("round %d (load %s): %s" % (i + 1, load1(), "; ".join(line)), flush=True)
        med = {n: statistics.median(x["rps"] for x in v) for n, v in results.items()}
        p50 = {n: statistics.median(x["p50"] for x in v) for n, v in results.items()}
        p99 = {n: statistics.median(x["p99"] for x in v) for n, v in results.items()}
        print()
        print("median over %d rounds of wrk -t2 -c100 -d%ds:" % (rounds, seconds))
        for n, _ in servers:
            errs = sum(x["errors"] for x in results[n])
            print("  %-6s %9.0f req/s  p50 %.2f ms  p99 %.2f ms  errors %d"
                  % (n, med[n], p50[n], p99[n], errs))
        for n, _ in servers:
            if n == "go":
                continue
            ratios = [o["rps"] / g["rps"] for o, g in zip(results[n], results["go"])]
            print("  %s/go: %.2f (ratio of medians); median of the rounds' ratios %.2f; "
                  "per round: %s" % (n, med[n] / med["go"], statistics.median(ratios),
                                     " ".join("%.2f" % r for r in ratios)))
        print()
        for n, (p, port) in running.items():
            c1000(n, p, port, seconds, start_rss[n])
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

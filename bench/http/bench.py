#!/usr/bin/env python3
"""GET /api/info throughput of orvex against Go's net/http serving the same answer.

Usage: bench.py ORVEX_BINARY GO_INFO_SERVER_BINARY ROUNDS SECONDS

Both servers run for the whole benchmark; wrk (-t2 -c100) alternates between them, the
order swapped every round, and the medians and their ratio are printed. Then each takes
wrk -c1000 once: errors, and the server's resident memory idle, at its peak and a few
seconds after, with its thread count under load.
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
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    lat = {}
    for p in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M)
        if m:
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
            lat[p] = float(m.group(1)) * scale
    return {"rps": rps, "total": total, "errors": errors, "p50": lat.get("50"),
            "p99": lat.get("99")}


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def load1():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def c1000(name, proc, port, seconds):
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
    print("%-6s -c1000: %9.0f req/s  %8d requests  %d errors  RSS idle %.1f MB, peak %.1f MB, "
          "5 s after %.1f MB; threads at peak %d"
          % (name, r["rps"], r["total"], r["errors"], idle / 1024, peak[0] / 1024, after / 1024,
             peak[1]))


def main():
    orvex, go_server, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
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
        servers = [("orvex", ox_port), ("go", go_port)]
        for _, port in servers:  # warm-up
            wrk(port, 100, 2)
        results = {"orvex": [], "go": []}
        for i in range(rounds):
            order = servers if i % 2 == 0 else servers[::-1]
            line = []
            for name, port in order:
                r = wrk(port, 100, seconds)
                results[name].append(r)
                line.append("%s %.0f req/s (p50 %.2f ms, p99 %.2f ms, %d errors)"
                            % (name, r["rps"], r["p50"] or -1, r["p99"] or -1, r["errors"]))
            print("round %d (load %s): %s" % (i + 1, load1(), "; ".join(line)), flush=True)
        med = {n: statistics.median(x["rps"] for x in v) for n, v in results.items()}
        p50 = {n: statistics.median(x["p50"] for x in v) for n, v in results.items()}
        p99 = {n: statistics.median(x["p99"] for x in v) for n, v in results.items()}
        ratios = [o["rps"] / g["rps"] for o, g in zip(results["orvex"], results["go"])]
        print()
        print("median over %d rounds of wrk -t2 -c100 -d%ds:" % (rounds, seconds))
        for n in ("orvex", "go"):
            errs = sum(x["errors"] for x in results[n])
            print("  %-6s %9.0f req/s  p50 %.2f ms  p99 %.2f ms  errors %d"
                  % (n, med[n], p50[n], p99[n], errs))
        print("  orvex/go: %.2f (median of medians); per round: %s"
              % (med["orvex"] / med["go"], " ".join("%.2f" % r for r in ratios)))
        print()
        c1000("orvex", ox, ox_port, seconds)
        c1000("go", go, go_port, seconds)
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

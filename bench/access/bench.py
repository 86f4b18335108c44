#!/usr/bin/python3
"""GET /api/info throughput of two orvex binaries, in interleaved rounds of wrk.

Meant for a binary without the access gate (BEFORE) against one with it (AFTER): the peer
lookup costs one netlink round trip per connection, so kept-alive connections should not
notice it; the "close" runs (a new connection per request) show what it costs per
connection.

Each round starts each binary in turn (the order alternates between rounds) with a fresh
temporary HOME and XDG_CONFIG_HOME and a `starship` stub first on PATH, runs
`wrk -t2 -c100 -d<seconds>s` against /api/info (kept alive, then with "Connection: close"),
and stops it. Reports every round, the medians, their ratio AFTER / BEFORE and the median
of the ratios within a round (each pair ran close together in time, so it follows the load
of a shared machine better).

Usage: bench.py BEFORE AFTER [rounds] [seconds]
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MODES = [("keep-alive", []), ("close", ["-H", "Connection: close"])]


def start(binary):
    home = tempfile.mkdtemp(prefix="orvex-bench-access-")
    for d in ("home", "config", "bin"):
        os.mkdir(os.path.join(home, d))
    stub = os.path.join(home, "bin", "starship")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\necho 'starship 1.20.0'\n")
    os.chmod(stub, 0o755)
    env = dict(os.environ, HOME=os.path.join(home, "home"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               PATH=os.path.join(home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    proc = subprocess.Popen([binary, "--no-open", "--port=0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    log = ""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        log += line
        m = re.search(r"Listening on http://127\.0\.0\.1:(\d+)", line)
        if m:
            return proc, int(m.group(1)), home
    proc.kill()
    raise SystemExit(f"{binary} did not start: {log}")


def stop(proc, home):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)


def wrk(port, seconds, extra):
    out = subprocess.run(["wrk", "-t2", "-c100", f"-d{seconds}s", *extra,
                          f"http://127.0.0.1:{port}/api/info"],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non2xx = int(m.group(1)) if m else 0
    return rps, errors, non2xx


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    binaries = {"before": sys.argv[1], "after": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    results = {(b, m): [] for b in binaries for m, _ in MODES}
    for r in range(rounds):
        order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
        for name in order:
            proc, port, home = start(binaries[name])
            try:
                for mode, extra in MODES:
                    rps, errors, non2xx = wrk(port, seconds, extra)
                    results[(name, mode)].append(rps)
                    print(f"round {r + 1} {name:6} {mode:10} {rps:10.0f} req/s"
                          f"  socket errors {errors}  non-2xx {non2xx}", flush=True)
            finally:
                stop(proc, home)
    print()
    print("| connections | before req/s | after req/s | ratio of medians | median of round ratios |")
    print("|---|---:|---:|---:|---:|")
    for mode, _ in MODES:
        before, after = results[("before", mode)], results[("after", mode)]
        b, a = statistics.median(before), statistics.median(after)
        paired = statistics.median(x / y for x, y in zip(after, before))
        print(f"| {mode} | {b:.0f} | {a:.0f} | {a / b:.3f} | {paired:.3f} |")


if __name__ == "__main__":
    main()

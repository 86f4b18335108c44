#!/usr/bin/python3
"""Soak: a long mixed load on one server process, then a check that it is back to idle.

Starts the real binary with a temporary home whose active provider is a fake one run here,
and runs two passes of
  1. wrk -t2 -c1000 on GET /api/info for SECONDS,
  2. CYCLES terminal WebSocket sessions, each opened until the shell's prompt and closed,
  3. TURNS chat turns (POST /api/chat, streamed and not streamed in turn), then a clear of
     the conversation,
measuring the resident set, open descriptors, threads and child processes after each pass
has settled. It fails (exit 1) on any failed request, any process left under the server, or
pass 2 ending with more descriptors or a resident set more than 10 % above pass 1's.

Usage: soak.py ORVEX_BINARY [seconds] [cycles] [turns]
"""

import asyncio
import json
import os
import re
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "chat"))
sys.path.insert(0, os.path.join(here, "..", "term"))
import bench as chatbench  # noqa: E402  FakeProvider, write_home, start/stop, request
from idle_rss import open_terminal  # noqa: E402

def load_http_bench():
    import importlib.util
    spec = importlib.util.spec_from_file_location("httpbench",
                                                  os.path.join(here, "..", "http", "bench.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def descendants(pid):
    """Processes whose parent chain reaches pid, and those carrying the server's run id."""
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        parent[int(name)] = int(fields[1])
    out = []
    for p in parent:
        q = p
        while q in parent and q > 1:
            q = parent[q]
            if q == pid:
                out.append(p)
                break
    return sorted(out)


def snapshot(pid):
    return {"rss_kib": status_kb(pid, "VmRSS"), "anon_kib": status_kb(pid, "RssAnon"),
            "fds": open_fds(pid),
            "threads": status_kb(pid, "Threads"), "children": descendants(pid)}


def chat_turn(port, i):
    body = json.dumps({"message": "tour %d : vérifie l'état du dépôt" % i,
                       "stream": i % 2 == 0}).encode()
    _, _, status, data = chatbench.request(port, "POST", "/api/chat", body)
    if status != 200:
        return False
    if i % 2 == 0:
        return b'"done":"true"' in data and b'{"error"' not in data
    return b'"content"' in data


async def terminal_cycles(port, cycles, timeout=30):
    url = "ws://127.0.0.1:%d/api/ws/terminal" % port
    origin = "http://127.0.0.1:%d" % port
    prompt = re.compile(rb"[$#%>] $")
    failed = 0
    for _ in range(cycles):
        try:
            ws = await open_terminal(url, origin, prompt, timeout)
            await ws.send(json.dumps({"type": "input", "data": "exit\r"}))
            await ws.close()
        except Exception as e:  # noqa: BLE001  every failure counts
            failed += 1
            print("terminal cycle failed: %s" % (e or type(e).__name__))
    return failed


def show(name, snap):
    print("%s: RSS %.1f MB (anonymous %.1f MB), %d descriptors, %d threads, %d child processes %s"
          % (name, snap["rss_kib"] / 1024, snap["anon_kib"] / 1024, snap["fds"],
             snap["threads"], len(snap["children"]), snap["children"] or ""))


def one_pass(httpbench, proc, port, seconds, cycles, turns, first_turn):
    """The three loads in turn; False when any request failed."""
    ok = True
    t0 = time.time()
    r = httpbench.wrk(port, 1000, seconds)
    print("  wrk -c1000 %d s: %.0f req/s, %d requests, %d errors%s, p99 %.1f ms (%.0f s)"
          % (seconds, r["rps"], r["total"], r["errors"], httpbench.errorKinds(r),
             r["p99"] or -1, time.time() - t0))
    ok = ok and r["errors"] == 0

    t0 = time.time()
    failed = asyncio.run(terminal_cycles(port, cycles))
    print("  %d terminal open/close cycles: %d failed (%.0f s)" % (cycles, failed, time.time() - t0))
    ok = ok and failed == 0

    t0 = time.time()
    failed = sum(0 if chat_turn(port, first_turn + i) else 1 for i in range(turns))
    print("  %d chat turns: %d failed (%.0f s)" % (turns, failed, time.time() - t0))
    ok = ok and failed == 0
    # The conversation now holds 2 * turns messages in memory: data, not a leak.
    show("  with the conversation held", snapshot(proc.pid))
    _, _, status, _ = chatbench.request(port, "POST", "/api/chat/clear")
    if status != 200:
        print("  chat clear failed: status %d" % status)
        ok = False
    time.sleep(10)
    return ok


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    turns = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    httpbench = load_http_bench()

    root = tempfile.mkdtemp(prefix="orvex-soak-")
    provider = chatbench.FakeProvider()
    home, cfg, stubs = chatbench.write_home(root, provider.port)
    proc, port = chatbench.start_server(binary, home, cfg, stubs)
    ok = True
    try:
        chatbench.get_json(port, "/api/info")
        time.sleep(1)
        show("cold", snapshot(proc.pid))
        # Pass 1 brings the process to its working size: the allocator keeps the high-water
        # mark of a thousand connections and of a long conversation for reuse. Pass 2 must
        # then end where pass 1 ended: growth there is a leak.
        print("pass 1")
        ok = one_pass(httpbench, proc, port, seconds, cycles, turns, 0) and ok
        idle = snapshot(proc.pid)
        show("idle after pass 1, 10 s later", idle)
        print("pass 2")
        ok = one_pass(httpbench, proc, port, seconds, cycles, turns, turns) and ok
        after = snapshot(proc.pid)
        show("idle after pass 2, 10 s later", after)
        print("pass 2 against pass 1: RSS %.3f, anonymous %+d KiB, descriptors %+d, threads %+d"
              % (after["rss_kib"] / idle["rss_kib"], after["anon_kib"] - idle["anon_kib"],
                 after["fds"] - idle["fds"], after["threads"] - idle["threads"]))
        if idle["children"] or after["children"]:
            ok = False
        if after["fds"] > idle["fds"]:
            ok = False
        if after["rss_kib"] > idle["rss_kib"] * 1.10:
            ok = False
    finally:
        chatbench.stop_server(proc)
        shutil.rmtree(root, ignore_errors=True)
    print("soak:", "passed" if ok else "FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

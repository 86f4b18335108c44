#!/usr/bin/python3
"""Overhead of an MCP tool call through orvex's own client, and the cold start of a server.

The stub server of the tests (tests/fixtures/mcp_stub_server.py) answers `echo` at once.
In one run, on a quiet loopback:
  direct   tools/call echo written straight to a stub of our own over its pipes: the
           server's own time (its JSON, its pipes, Python);
  base     POST /api/tool/call with an unknown tool: HTTP, the handler and the registry,
           no MCP;
  mcp      POST /api/tool/call with mcp__stub__echo: the same plus the MCP client.
The client's overhead is median(mcp) - median(base) - median(direct). Cold start: POST
/api/mcp/chat/restart, which answers once the server has been started, initialized and its
tools listed (the stub, and the npm memory server when .test-servers holds it).

Usage: bench.py BINARY [calls]
"""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.abspath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repo, "bench", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

STUB = os.path.join(repo, "tests", "fixtures", "mcp_stub_server.py")
MEMORY = os.path.join(repo, ".test-servers", "node_modules", "@modelcontextprotocol",
                      "server-memory", "dist", "index.js")


class Direct:
    """The stub on pipes of our own, without orvex."""

    def __init__(self):
        self.p = subprocess.Popen(["python3", STUB], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.id = 0
        self.rpc("initialize", {})

    def rpc(self, method, params):
        self.id += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method,
                                       "params": params}) + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline()

    def call(self):
        t0 = time.perf_counter()
        self.rpc("tools/call", {"name": "echo", "arguments": {"text": "hi"}})
        return (time.perf_counter() - t0) * 1000

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def post(conn, path, body):
    t0 = time.perf_counter()
    conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    resp = conn.getresponse()
    data = resp.read()
    ms = (time.perf_counter() - t0) * 1000
    if resp.status != 200:
        raise SystemExit(f"{path}: {resp.status} {data[:300]!r}")
    return ms, json.loads(data)


def tool_call(conn, tool):
    ms, out = post(conn, "/api/tool/call", {"tool": tool, "args": {"text": "hi"}})
    if tool.startswith("mcp__") and out["result"]["is_error"]:
        raise SystemExit(f"{tool}: {out}")
    return ms


def interleaved(conn, n):
    """The three kinds in turn, so that the machine's noise falls on each alike."""
    d = Direct()
    out = {"direct": [], "base": [], "mcp": []}
    for i in range(n + 20):
        row = {"direct": d.call(), "base": tool_call(conn, "no_such_tool"),
               "mcp": tool_call(conn, "mcp__stub__echo")}
        if i >= 20:
            for k, v in row.items():
                out[k].append(v)
    d.close()
    return out


def show(name, t):
    t = sorted(t)
    print(f"{name:8s} median {statistics.median(t):7.3f} ms  p90 {t[int(len(t) * 0.9)]:7.3f}"
          f"  min {t[0]:7.3f}  max {t[-1]:7.3f}")


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    root = tempfile.mkdtemp(prefix="orvex-bench-mcpchat-")
    home, cfg, stubs = (os.path.join(root, d) for d in ("home", "config", "bin"))
    os.makedirs(os.path.join(cfg, "orvex"))
    os.makedirs(home)
    write_stubs(stubs)
    servers = [("stub", "python3", [STUB], {})]
    if os.path.exists(MEMORY):
        servers.append(("memory", "node", [MEMORY],
                        {"MEMORY_FILE_PATH": os.path.join(root, "mem.jsonl")}))
    with open(os.path.join(cfg, "orvex", "config.yaml"), "w") as f:
        f.write("version: 0.8.0\nmcp_servers:\n")
        for name, cmd, args, env in servers:
            f.write(f"    - name: {name}\n      command: {cmd}\n      args: {json.dumps(args)}\n")
            if env:
                f.write("      env:\n" + "".join(f"          {k}: {v}\n" for k, v in env.items()))
            f.write("      enabled: true\n")
    proc, port = start_server(binary, home, cfg, stubs, timeout=60)
    try:
        print(f"load average before: {os.getloadavg()}")
        conn = http.client.HTTPConnection("127.0.0.1", port)
        cold = {name: [] for name, *_ in servers}
        for _ in range(10):
            for name in cold:
                ms, st = post(conn, "/api/mcp/chat/restart", {"name": name})
                if st["status"] != "running":
                    raise SystemExit(f"{name}: {st}")
                cold[name].append(ms)
        runs = interleaved(conn, n)
        for k, t in runs.items():
            show(k, t)
        med = {k: statistics.median(t) for k, t in runs.items()}
        print(f"client overhead (median mcp - base - direct): "
              f"{med['mcp'] - med['base'] - med['direct']:.3f} ms")
        for name, t in cold.items():
            show(f"cold {name}", t)
        print(f"load average after: {os.getloadavg()}")
    finally:
        stop_server(proc)
        shutil.rmtree(root, ignore_errors=True)


main()

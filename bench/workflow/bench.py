#!/usr/bin/python3
"""Workflow costs with 1,000 stored workflows of 20 steps each.

Writes a temporary HOME whose workflows.json holds 1,000 workflows of 20 finished terminal
steps (French names, a command, a result of about 120 characters, both times), starts the
binary with a `starship` stub first on PATH, and measures on one kept-alive connection, in
interleaved rounds:

- create:  POST /api/workflow (a new empty workflow);
- change:  POST /api/workflow/approve/<id> of a step of a random stored workflow;
- list:    GET /api/workflow/list, the whole answer read (about 8 MB), beside the peer: the
           same bytes served by a Python http.server thread in this process, read by the
           same client (the floor of moving 8 MB through one loopback HTTP answer);
- info:    GET /api/info, the round trip of an answer from memory (baseline);
- stored:  after each change, how long until workflows.json holds it (its inode changes:
           the file is replaced whole by a rename), beside the peer: Python writing the
           same bytes to a temp file, fsync, rename, fsync of the directory;
- event:   a streamed run of a workflow of 20 steps, each `date +%s%N`; the time each
           "started" and "done" event reaches the client minus the step's started_at and
           ended_at, which the engine takes just before it applies the change; beside it,
           the time from the step's print to its ended_at (the end of the shell and the
           terminal tool's clean-up of what the command left, not the engine's).

Prints the median, 90th percentile and extremes of each, in milliseconds, with the load
average before and after. Usage: bench.py BINARY [rounds]
"""

import calendar
import http.client
import http.server
import threading
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

WORKFLOWS = 1000
STEPS = 20


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%06dZ" % (int(t * 1e6) % 1000000)


def stored_workflows():
    base = time.time() - 86400
    out = []
    for w in range(WORKFLOWS):
        steps = []
        for i in range(STEPS):
            t = base + w * 60 + i
            steps.append({
                "id": f"step-{i}",
                "name": f"Étape {i + 1} : vérifier le dépôt",
                "type": "tool_call",
                "tool": "terminal",
                "args": {"command": f"git -C ~/projets/app-{w} status --short | head -n {i + 5}"},
                "status": "done",
                "result": f"M  src/module_{i}.cpp\n?? notes-{w}.md\nSortie de l'étape {i} : tout est à jour, rien à valider.\n",
                "started_at": stamp(t),
                "ended_at": stamp(t + 0.5),
            })
        out.append({
            "id": "wf-%d" % (1767000000000000000 + w),
            "name": f"Plan: maintenance du projet {w}",
            "description": f"Vérifier puis mettre à jour le projet {w}",
            "type": "plan_execute",
            "steps": steps,
            "status": "done",
            "created_at": stamp(base + w * 60),
            "updated_at": stamp(base + w * 60 + 30),
        })
    return out


def start(binary):
    root = tempfile.mkdtemp(prefix="orvex-bench-workflow-")
    home, cfg, stubs = (os.path.join(root, d) for d in ("home", "config", "bin"))
    os.makedirs(os.path.join(cfg, "orvex"))
    os.makedirs(home)
    write_stubs(stubs)
    path = os.path.join(cfg, "orvex", "workflows.json")
    wfs = stored_workflows()
    with open(path, "w") as f:
        f.write(json.dumps(wfs, indent=2, ensure_ascii=False))
    proc, port = start_server(binary, home, cfg, stubs, timeout=120)
    return proc, port, root, path, [w["id"] for w in wfs]


def call(conn, method, path, body=None):
    t0 = time.perf_counter()
    conn.request(method, path, body=body,
                 headers={"Content-Type": "application/json"} if body is not None else {})
    resp = conn.getresponse()
    data = resp.read()
    ms = (time.perf_counter() - t0) * 1000
    if resp.status != 200:
        raise SystemExit(f"{method} {path}: {resp.status} {data[:200]!r}")
    return ms, data


def wait_replaced(path, inode, limit=10.0):
    """Milliseconds until path is another file than inode (polled every 0.2 ms)."""
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        try:
            if os.stat(path).st_ino != inode:
                return (time.perf_counter() - t0) * 1000
        except FileNotFoundError:
            pass
        time.sleep(0.0002)
    raise SystemExit("workflows.json was not rewritten")


def peer_write(path, data):
    """An atomic, durable whole-file write of data next to path, in milliseconds."""
    d = os.path.dirname(path)
    tmp = os.path.join(d, ".peer.tmp")
    t0 = time.perf_counter()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, os.path.join(d, "peer.json"))
    dfd = os.open(d, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
    return (time.perf_counter() - t0) * 1000


def rfc3339_ns(text):
    """Nanoseconds since the epoch of an RFC 3339 text with up to nine fraction digits."""
    main, zone = text[:19], text[19:]
    frac = 0
    if zone.startswith("."):
        end = 1
        while end < len(zone) and zone[end].isdigit():
            end += 1
        frac = int(zone[1:end].ljust(9, "0"))
        zone = zone[end:]
    offset = 0
    if zone not in ("Z", "z"):
        sign = -1 if zone[0] == "-" else 1
        offset = sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    secs = calendar.timegm(time.strptime(main, "%Y-%m-%dT%H:%M:%S")) - offset
    return secs * 1_000_000_000 + frac


def streamed_run(conn, wid):
    """Per step: (change -> started event, change -> done event, print -> change), in ms."""
    conn.request("POST", f"/api/workflow/execute/{wid}?stream=true", body="",
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    arrivals, buf, final = {}, b"", None
    while final is None:
        chunk = resp.read1(65536)
        if not chunk:
            break
        now = time.time_ns()
        buf += chunk
        while b"\n\n" in buf:
            frame, buf = buf.split(b"\n\n", 1)
            ev = json.loads(frame[len(b"data: "):])
            if ev["event"] == "workflow_done":
                final = ev
            else:
                arrivals[(ev["step"]["id"], ev["event"])] = now
    resp.read()
    out = []
    for s in final["workflow"]["steps"]:
        started, ended = rfc3339_ns(s["started_at"]), rfc3339_ns(s["ended_at"])
        out.append(((arrivals[(s["id"], "started")] - started) / 1e6,
                    (arrivals[(s["id"], "done")] - ended) / 1e6,
                    (ended - int(s["result"].strip())) / 1e6))
    return out


def peer_server(body):
    """A loopback HTTP server that answers every GET with body; returns its port."""
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def summary(name, xs):
    xs = sorted(xs)
    p90 = xs[min(len(xs) - 1, int(len(xs) * 0.9))]
    print(f"| {name} | {len(xs)} | {statistics.median(xs):.2f} | {p90:.2f} | {xs[0]:.2f} | {xs[-1]:.2f} |")


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print("load average before:", " ".join("%.2f" % x for x in os.getloadavg()))
    proc, port, root, path, ids = start(binary)
    try:
        size = os.path.getsize(path)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        res = {k: [] for k in ("create", "change", "list", "peerlist", "info", "stored", "peer",
                               "started", "done", "tool")}
        for _ in range(5):  # warm-up
            call(conn, "GET", "/api/info")
            call(conn, "GET", "/api/workflow/list")
        steps = [{"id": f"s{i}", "type": "tool_call", "tool": "terminal",
                  "args": {"command": "date +%s%N"}} for i in range(STEPS)]
        _, body = call(conn, "POST", "/api/workflow/import",
                       json.dumps({"name": "événements", "steps": steps}))
        run_id = json.loads(body)["id"]
        _, listed = call(conn, "GET", "/api/workflow/list")
        peer = http.client.HTTPConnection("127.0.0.1", peer_server(listed), timeout=60)
        rnd = random.Random(7)
        for _ in range(rounds):
            for _ in range(20):
                res["info"].append(call(conn, "GET", "/api/info")[0])
                inode = os.stat(path).st_ino
                ms, _ = call(conn, "POST", "/api/workflow", json.dumps({"name": "nouveau"}))
                res["create"].append(ms)
                res["stored"].append(ms + wait_replaced(path, inode))
                inode = os.stat(path).st_ino
                wid = rnd.choice(ids)
                ms, _ = call(conn, "POST", f"/api/workflow/approve/{wid}",
                             json.dumps({"step_id": f"step-{rnd.randrange(STEPS)}"}))
                res["change"].append(ms)
                res["stored"].append(ms + wait_replaced(path, inode))
                with open(path, "rb") as f:
                    data = f.read()
                res["peer"].append(peer_write(path, data))
            for _ in range(5):
                res["list"].append(call(conn, "GET", "/api/workflow/list")[0])
                res["peerlist"].append(call(peer, "GET", "/")[0])
            for started, done, tool in streamed_run(conn, run_id):
                res["started"].append(started)
                res["done"].append(done)
                res["tool"].append(tool)
        _, body = call(conn, "GET", "/api/workflow/list")
        count = json.loads(body)["count"]
    finally:
        stop_server(proc)
        shutil.rmtree(root, ignore_errors=True)
    print(f"workflows.json at start: {size} bytes; list answer: {len(body)} bytes, {count} workflows")
    print("| interval | n | median | p90 | min | max |")
    print("|---|---:|---:|---:|---:|---:|")
    summary("create (POST /api/workflow)", res["create"])
    summary("change (POST /api/workflow/approve/<id>)", res["change"])
    summary("request -> change in workflows.json", res["stored"])
    summary("peer: durable atomic write of the same file (Python)", res["peer"])
    summary("GET /api/workflow/list", res["list"])
    summary("peer: the same bytes from a Python http.server", res["peerlist"])
    summary("step change -> its started event at the client", res["started"])
    summary("step change -> its done event at the client", res["done"])
    summary("(step printed -> its ended_at: the terminal tool's end)", res["tool"])
    summary("GET /api/info (baseline)", res["info"])
    print("load average after:", " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()

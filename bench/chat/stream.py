#!/usr/bin/python3
"""The streamed chat turn against a provider that drips its answer.

Starts the real binary with a temporary home whose active provider is a stub run by this
script: it answers each chat-completions request with a text/event-stream of TOKENS deltas,
one every DRIP seconds, and notes on one monotonic clock when it wrote each delta.

Figures:
  - first    time from the stub writing the first delta to the client reading the first
             `content` event of /api/chat (the server's added delay; loopback both ways),
  - gaps     the same for every delta (the median and the 99th percentile over all of them),
  - memory   the server's resident set with OPEN streams held open at once, less its size
             before, per stream (VmRSS from /proc; the stub drips slowly so they stay open).

Usage: stream.py ORVEX_BINARY [turns] [open-streams]
"""

import json
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

TOKENS = 60
DRIP = 0.01


class Stub:
    def __init__(self):
        self.lock = threading.Lock()
        self.written = []  # per request: the monotonic time of each delta written
        self.drip = DRIP
        self.tokens = TOKENS


def make_handler(stub):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            times = []
            with stub.lock:
                stub.written.append(times)

            def chunk(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            try:
                for i in range(stub.tokens):
                    if i > 0:
                        time.sleep(stub.drip)
                    ev = {"object": "chat.completion.chunk",
                          "choices": [{"index": 0, "delta": {"content": "w%d " % i}}]}
                    chunk(b"data: " + json.dumps(ev).encode() + b"\n\n")
                    times.append(time.monotonic())
                usage = {"object": "chat.completion.chunk", "choices": [],
                         "usage": {"prompt_tokens": 50, "completion_tokens": stub.tokens,
                                   "total_tokens": 50 + stub.tokens}}
                chunk(b"data: " + json.dumps(usage).encode() + b"\n\ndata: [DONE]\n\n")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def chat_stream(port, on_content):
    """POST /api/chat with stream true; on_content(i, t) for each content event read."""
    body = json.dumps({"message": "bonjour", "stream": True}).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    buf = b""
    i = 0
    while True:
        data = s.recv(65536)
        now = time.monotonic()
        if not data:
            break
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if not line.startswith(b"data: "):
                continue
            try:
                ev = json.loads(line[6:])
            except ValueError:
                continue
            if "content" in ev:
                on_content(i, now)
                i += 1
            if "done" in ev or "error" in ev:
                s.close()
                return i
    s.close()
    return i


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    v = sorted(values)
    k = (len(v) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def main():
    binary = sys.argv[1]
    turns = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    open_streams = int(sys.argv[3]) if len(sys.argv) > 3 else 50

    stub = Stub()
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(stub))
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="orvex-stream-bench-")
    home, cfg = os.path.join(root, "home"), os.path.join(root, "xdg")
    stubs = os.path.join(root, "stubs")
    for d in (home, os.path.join(cfg, "orvex"), stubs):
        os.makedirs(d, exist_ok=True)
    write_stubs(stubs)
    with open(os.path.join(cfg, "orvex", "config.yaml"), "w") as f:
        f.write("version: 0.8.0\nprofile:\n    pseudo: bench\nai:\n    providers:\n"
                "        - name: openai\n          api_key: sk-bench\n"
                "          base_url: http://127.0.0.1:%d/v1\n          model: bench-model\n"
                "          active: true\n" % httpd.server_address[1])
    proc, port = start_server(binary, home, cfg, stubs)
    try:
        firsts, gaps = [], []
        for _ in range(turns):
            seen = []
            n = chat_stream(port, lambda i, t: seen.append(t))
            written = stub.written[-1]
            if n != TOKENS or len(written) != TOKENS:
                raise RuntimeError("expected %d content events, got %d" % (TOKENS, n))
            firsts.append((seen[0] - written[0]) * 1000.0)
            gaps.extend((r - w) * 1000.0 for r, w in zip(seen, written))
        print("first content event after the provider's first delta: median %.3f ms, "
              "p90 %.3f ms, max %.3f ms (%d turns)" %
              (statistics.median(firsts), pct(firsts, 0.9), max(firsts), turns))
        print("every delta: median %.3f ms, p99 %.3f ms (%d deltas)" %
              (statistics.median(gaps), pct(gaps, 0.99), len(gaps)))

        # Memory: streams held open by a slow drip.
        stub.drip, stub.tokens = 0.5, 12
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        threads = [threading.Thread(target=chat_stream, args=(port, lambda i, t: None))
                   for _ in range(open_streams)]
        for t in threads:
            t.start()
        time.sleep(2.0)
        during = rss_kb(proc.pid)
        for t in threads:
            t.join()
        after = rss_kb(proc.pid)
        print("resident set: %d KiB before, %d KiB with %d open streams, %d KiB after: "
              "%.1f KiB per open stream" %
              (before, during, open_streams, after, (during - before) / open_streams))
    finally:
        stop_server(proc)
        httpd.shutdown()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Long conversations: the cost of a turn, of the history and of memory as a stored
conversation grows.

For each size (10, 1,000, 10,000 and 50,000 stored messages by default) a fresh temporary
home gets a conversation.json of that many messages of 1 KiB, all but the last 20 already
summarised, and a config.yaml whose active provider is an instant fake run by this script.
The real binary is started on it and measured:

  turn       POST /api/chat, not streamed (median of --turns)
  history    GET /api/chat/history without parameters (median of --reads), answer size
  page       GET /api/chat/history?limit=100&before=<the message in the middle> (median)
  find       GET /api/chat/find?q=<a word of one message> (median)
  file       conversation.json after the turns
  rss        the server's VmRSS after all of the above, and the idle RSS of an empty home

Usage: bench.py ORVEX_BINARY [--sizes 10,1000,10000,50000] [--turns 5] [--reads 3] [--baseline]
(--baseline: an earlier binary without pages and find, for the same run's comparison)
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

WORDS = ("le serveur répond et les dépendances sont à jour étape suivante relancer la "
         "compilation puis les tests configuration fichier réseau problème résolu").split()
UNSUMMARISED = 20


def text_of(rng, size):
    out = []
    n = 0
    while n < size:
        w = rng.choice(WORDS)
        out.append(w)
        n += len(w.encode()) + 1
    return " ".join(out).encode()[:size].decode(errors="ignore")


def write_conversation(path, count, rng):
    """count messages of 1 KiB; returns the id of the message in the middle and a word
    found in one message only."""
    base = 1767150000
    marker = "aiguille%d" % rng.randrange(1 << 30)
    middle = ""
    with open(path, "w", encoding="utf-8") as f:
        f.write('{\n  "messages": [')
        for i in range(count):
            t = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(base + i))
            mid = "%s.000-%d" % (time.strftime("%Y%m%d%H%M%S", time.gmtime(base + i)),
                                  (base + i) * 1000000000)
            if i == count // 2:
                middle = mid
            content = text_of(rng, 1024)
            if i == count // 3:
                content = marker + content[len(marker) + 1:]
            m = {"id": mid, "role": "user" if i % 2 == 0 else "assistant", "content": content,
                 "time": t}
            if i < count - UNSUMMARISED:
                m["summarized"] = True
            f.write(("," if i else "") + "\n    " +
                    json.dumps(m, ensure_ascii=False, indent=2).replace("\n", "\n    "))
        f.write("\n  ],\n  \"summary\": \"Résumé des échanges précédents.\",\n"
                "  \"created_at\": \"2026-12-31T00:00:00+00:00\",\n"
                "  \"updated_at\": \"2026-12-31T00:00:00+00:00\"\n}")
    return middle, marker


class FakeProvider:
    """Answers every chat-completions request at once."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(buf) < length:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
                answer = json.dumps({
                    "id": "b", "object": "chat.completion", "created": 0, "model": "m",
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": "D'accord."}}],
                    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
                }).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
        finally:
            conn.close()


def request(port, method, path, body=b""):
    """One request on its own connection: (seconds, status, body)."""
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (method, path, port, len(body))).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.perf_counter()
    s.sendall(head + body)
    chunks = []
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    took = time.perf_counter() - start
    s.close()
    raw = b"".join(chunks)
    status = int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else 0
    body = raw.partition(b"\r\n\r\n")[2]
    if b"transfer-encoding: chunked" in raw.partition(b"\r\n\r\n")[0].lower():
        body = dechunk(body)
    return took, status, body


def dechunk(data):
    out = []
    while data:
        size, _, rest = data.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            break
        out.append(rest[:n])
        data = rest[n + 2:]
    return b"".join(out)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_home(root, provider_port):
    home = os.path.join(root, "home")
    cfg = os.path.join(root, "xdg")
    stubs = os.path.join(root, "stubs")
    for d in (home, os.path.join(cfg, "orvex"), stubs):
        os.makedirs(d, exist_ok=True)
    write_stubs(stubs)
    with open(os.path.join(cfg, "orvex", "config.yaml"), "w") as f:
        f.write("version: 0.8.0\nprofile:\n    pseudo: bench\nai:\n    providers:\n"
                "        - name: openai\n          api_key: sk-bench\n"
                "          base_url: http://127.0.0.1:%d/v1\n          model: bench-model\n"
                "          active: true\n" % provider_port)
    return home, cfg, stubs


def size_text(n):
    if n >= 1 << 20:
        return "%.1f MiB" % (n / (1 << 20))
    return "%.0f KiB" % (n / 1024)


def timed(n, fn):
    out = []
    for _ in range(n):
        took, status, body = fn()
        if status != 200:
            raise RuntimeError("status %d: %s" % (status, body[:200]))
        out.append(took)
    return statistics.median(out) * 1000, body


def measure(binary, count, provider, args, rng):
    root = tempfile.mkdtemp(prefix="orvex-conv-bench-")
    try:
        home, cfg, stubs = write_home(root, provider.port)
        path = os.path.join(cfg, "orvex", "conversation.json")
        middle, marker = ("", "absent")
        if count:
            middle, marker = write_conversation(path, count, rng)
        proc, port = start_server(binary, home, cfg, stubs)
        try:
            row = {"count": count}
            if count == 0:
                time.sleep(1)
                row["rss"] = rss_kib(proc.pid)
                return row
            msg = json.dumps({"message": "Où en est la compilation ?", "stream": False}).encode()
            request(port, "POST", "/api/chat", msg)  # first turn: one-off costs
            row["turn"], _ = timed(args.turns, lambda: request(port, "POST", "/api/chat", msg))
            row["history"], body = timed(args.reads,
                                         lambda: request(port, "GET", "/api/chat/history"))
            row["answer"] = len(body)
            got = len(json.loads(body)["messages"])
            if got != count + 2 * (args.turns + 1):
                raise RuntimeError("history has %d messages" % got)
            if args.baseline:
                row["file"] = os.path.getsize(path)
                row["rss"] = rss_kib(proc.pid)
                row["page"] = row["find"] = float("nan")
                return row
            row["page"], body = timed(
                args.reads * 3,
                lambda: request(port, "GET", "/api/chat/history?limit=100&before=" + middle))
            if len(json.loads(body)["messages"]) != min(100, count // 2):
                raise RuntimeError("page of the wrong size")
            row["find"], body = timed(args.reads,
                                      lambda: request(port, "GET", "/api/chat/find?q=" + marker))
            if json.loads(body)["count"] != 1:
                raise RuntimeError("find: %s" % body[:200])
            row["file"] = os.path.getsize(path)
            row["rss"] = rss_kib(proc.pid)
            return row
        finally:
            stop_server(proc)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="10,1000,10000,50000")
    ap.add_argument("--turns", type=int, default=5)
    ap.add_argument("--reads", type=int, default=3)
    ap.add_argument("--baseline", action="store_true",
                    help="a binary without pages and find: measure the rest only")
    args = ap.parse_args()
    rng = random.Random(31)
    provider = FakeProvider()
    idle = measure(args.binary, 0, provider, args, rng)["rss"]
    print("idle RSS (empty home): %.0f MB" % (idle / 1024))
    print("| stored messages | one non-streamed turn | `GET /api/chat/history` | answer size "
          "| page of 100 | find | `conversation.json` | server RSS after | RSS − idle vs file |")
    print("|---|---|---|---|---|---|---|---|---|")
    for count in [int(s) for s in args.sizes.split(",")]:
        r = measure(args.binary, count, provider, args, rng)
        print("| {:,} | {:.1f} ms | {:.1f} ms | {} | {:.2f} ms | {:.1f} ms | {} | {:.0f} MB | {:.2f}× |"
              .format(count, r["turn"], r["history"], size_text(r["answer"]), r["page"],
                      r["find"], size_text(r["file"]), r["rss"] / 1024,
                      (r["rss"] - idle) * 1024 / r["file"]), flush=True)


if __name__ == "__main__":
    main()

"""Saved conversations at scale: the archive list, a search across everything, and archiving
the current conversation, against peers run in the same rounds.

Usage: bench.py <orvex binary> [rounds]

A temporary home gets conversations.json with 1,000 conversations of 100 messages each
(French text with accents, a quarter of the answers in the stored tool-call form) and
conversation.json with 500 messages. The server is started once; every request goes over
one kept-alive connection and is timed from the first byte written to the last byte read.

Per round:
  list     GET /api/conversations?messages=false (each entry without its messages)
  list full  GET /api/conversations (the whole archive in the answer)
  search   GET /api/conversations/search?scope=all, a rare word and a common one
  archive  POST /api/conversations/new with the 500 messages current (conversations.json
           rewritten whole, with fsync), then POST /api/conversations/open/<id> to bring
           them back (also timed)
Peers in the same round:
  info     GET /api/info: the round trip floor
  bytes    the list answer's size read from a local socket (a Python server sending bytes
           it holds): the transfer floor of the list
  grep     grep -ci on conversations.json for the same words (C.UTF-8: case folded,
           diacritics kept), a process start included
  write    the archive file's bytes written to a temporary file, fsynced and renamed over
           a copy: the floor of a durable rewrite
"""

import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

WORDS = ("configurer serveur déploiement équipe fichier réseau paquet journal requête "
         "réponse problème sécurité mémoire processus terminal dépendance version éditeur "
         "clé donnée schéma tâche étape vérifier installer corriger relancer écrire lire "
         "proxy nginx docker python rust go node build cache index erreur succès").split()
RARE = "zéphyrin"  # in 20 messages of the whole archive
COMMON = "réseau"  # in most of them


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def message(rng, conv, i, t):
    mid = f"2024{conv % 12 + 1:02d}{i % 28 + 1:02d}120000.{i:03d}-{conv * 1000 + i}"
    role = "user" if i % 2 == 0 else "assistant"
    content = text(rng, rng.randint(8, 40))
    if role == "assistant" and i % 4 == 1:
        content = json.dumps({
            "content": text(rng, 15),
            "tool_calls": [{"args": json.dumps({"command": "ls -la"}), "name": "terminal",
                            "tool_call_id": f"call-{i}"}],
            "tool_results": [{"args": json.dumps({"command": "ls -la"}), "is_error": False,
                              "name": "terminal", "result": text(rng, 20),
                              "tool_call_id": f"call-{i}"}],
        }, ensure_ascii=False, sort_keys=True)
    return {"id": mid, "role": role, "content": content, "time": t}


def build_home(root, n_convs, per_conv, current):
    rng = random.Random(7)
    home, cfg = os.path.join(root, "home"), os.path.join(root, "cfg")
    d = os.path.join(cfg, "orvex")
    os.makedirs(d)
    os.makedirs(home)
    t = "2024-05-01T10:00:00+02:00"
    items = []
    rare_left = 20
    for c in range(n_convs):
        msgs = [message(rng, c, i, t) for i in range(per_conv)]
        if rare_left and c % (n_convs // 20) == 0:
            msgs[3]["content"] += " " + RARE.upper()
            rare_left -= 1
        items.append({"id": f"conv-{c}", "title": text(rng, 5), "created_at": t,
                      "updated_at": "2024-05-01T11:00:00.5+02:00", "messages": msgs})
    with open(os.path.join(d, "conversations.json"), "w") as f:
        json.dump({"items": items}, f, ensure_ascii=False, indent=2)
    cur = {"messages": [message(rng, 5000, i, t) for i in range(current)],
           "created_at": t, "updated_at": t}
    with open(os.path.join(d, "conversation.json"), "w") as f:
        json.dump(cur, f, ensure_ascii=False, indent=2)
    return home, cfg, d


class Client:
    """HTTP/1.1 over one kept-alive connection, reading bodies with recv_into."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray(1 << 26)

    def request(self, method, path):
        req = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n").encode()
        start = time.perf_counter()
        self.sock.sendall(req)
        got = self._fill(0, lambda n: self.buf.find(b"\r\n\r\n", 0, n) >= 0, None)
        end = self.buf.find(b"\r\n\r\n", 0, got)
        head = bytes(self.buf[:end]).decode()
        lengths = [l for l in head.split("\r\n") if l.lower().startswith("content-length:")]
        if lengths:
            total = end + 4 + int(lengths[0].split(":")[1])
            got = self._fill(got, lambda n: n >= total, total)
            elapsed = time.perf_counter() - start
            body = bytes(self.buf[end + 4:total])
        else:
            # Chunked: the answer ends with the last chunk "0" and an empty trailer; JSON
            # text never holds a bare blank line, so the end is known from the last bytes.
            got = self._fill(got, lambda n: self.buf[n - 5:n] == b"0\r\n\r\n", None)
            elapsed = time.perf_counter() - start
            body = self._unchunk(end + 4, got)
        status = int(head.split(" ", 2)[1])
        return status, body, elapsed

    def _fill(self, got, done, limit):
        while not done(got):
            if got == len(self.buf):
                self.buf.extend(bytearray(len(self.buf)))
            # Views are released before the buffer may grow again.
            with memoryview(self.buf) as view:
                with view[got:limit] if limit else view[got:] as room:
                    n = self.sock.recv_into(room)
            if n == 0:
                raise RuntimeError("connection closed")
            got += n
        return got

    def _unchunk(self, at, end):
        out = bytearray()
        while at < end:
            line_end = self.buf.find(b"\r\n", at, end)
            size = int(bytes(self.buf[at:line_end]).split(b";")[0], 16)
            if size == 0:
                break
            out += self.buf[line_end + 2:line_end + 2 + size]
            at = line_end + 2 + size + 2
        return bytes(out)


def byte_server(payload):
    """A local server that answers every request with payload (the transfer floor)."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    head = f"HTTP/1.1 200 OK\r\nContent-Length: {len(payload)}\r\n\r\n".encode()

    def serve():
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(head + payload)

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def durable_write(path, data):
    tmp = path + ".tmp"
    start = time.perf_counter()
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    dfd = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
    return time.perf_counter() - start


def grep_time(path, word):
    start = time.perf_counter()
    subprocess.run(["grep", "-ci", word, path], stdout=subprocess.DEVNULL, check=False,
                   env=dict(os.environ, LC_ALL="C.UTF-8"))
    return time.perf_counter() - start


def ms(xs):
    return statistics.median(xs) * 1000


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    root = tempfile.mkdtemp(prefix="orvex-bench-archive-")
    try:
        home, cfg, d = build_home(root, 1000, 100, 500)
        archive = os.path.join(d, "conversations.json")
        size = os.path.getsize(archive)
        print(f"conversations.json: {size / 1e6:.1f} MB, 1000 x 100 messages; "
              f"conversation.json: {os.path.getsize(os.path.join(d, 'conversation.json')) / 1e3:.0f} kB")
        stubs = os.path.join(root, "stubs")
        write_stubs(stubs)
        proc, port = start_server(binary, home, cfg, stubs)
        try:
            c = Client(port)
            status, body, first = c.request("GET", "/api/conversations")
            assert status == 200, body[:200]
            list_size = len(body)
            assert len(json.loads(body)["conversations"]) == 1000
            print(f"first list (reads the file): {first * 1000:.0f} ms, answer {len(body) / 1e6:.1f} MB")
            brief = c.request("GET", "/api/conversations?messages=false")[1]
            print(f"list without messages: answer {len(brief) / 1e3:.0f} kB")
            for q in (RARE, COMMON):
                status, body, t = c.request("GET", f"/api/conversations/search?scope=all&q={q}")
                hits = json.loads(body)
                print(f"first search {q!r}: {t * 1000:.0f} ms (folds the archive), "
                      f"count {hits['count']}")
            assert json.loads(c.request("GET", f"/api/conversations/search?scope=all&q=ZEPHYRIN")[1])["count"] == 20

            peer = Client(byte_server(b"x" * list_size))
            copy = os.path.join(root, "copy.json")
            shutil.copy(archive, copy)

            t = {k: [] for k in ("info", "list", "list full", "bytes", "rare", "common",
                                 "grep rare", "grep common", "archive", "open", "write")}
            file_sizes = []
            for _ in range(rounds):
                t["info"].append(c.request("GET", "/api/info")[2])
                s, body, e = c.request("GET", "/api/conversations?messages=false")
                assert s == 200 and len(json.loads(body)["conversations"]) == 1000
                t["list"].append(e)
                s, body, e = c.request("GET", "/api/conversations")
                assert s == 200
                t["list full"].append(e)
                t["bytes"].append(peer.request("GET", "/")[2])
                t["rare"].append(c.request("GET", f"/api/conversations/search?scope=all&q={RARE}")[2])
                t["common"].append(c.request("GET", f"/api/conversations/search?scope=all&q={COMMON}")[2])
                t["grep rare"].append(grep_time(archive, RARE))
                t["grep common"].append(grep_time(archive, COMMON))
                s, body, e = c.request("POST", "/api/conversations/new")
                made = json.loads(body)
                assert s == 200 and made["status"] == "archived", body
                t["archive"].append(e)
                file_sizes.append(os.path.getsize(archive))
                s, body, e = c.request("POST", f"/api/conversations/open/{made['id']}")
                assert s == 200 and json.loads(body)["archived"] == "", body
                t["open"].append(e)
                with open(archive, "rb") as f:
                    data = f.read()
                t["write"].append(durable_write(copy, data))
            with open(f"/proc/{proc.pid}/status") as f:
                rss = [l.split()[1] for l in f if l.startswith("VmRSS:")][0]
            print(f"server resident memory after the rounds: {int(rss) / 1024:.0f} MiB")
        finally:
            stop_server(proc)
        print(f"{rounds} rounds, medians in ms (min, max):")
        for k, xs in t.items():
            print(f"  {k:12s} {ms(xs):8.2f}  ({min(xs) * 1000:.2f}, {max(xs) * 1000:.2f})")
        print(f"archive file while archived: {statistics.median(file_sizes) / 1e6:.1f} MB")
        print(f"list full / bytes: {ms(t['list full']) / ms(t['bytes']):.2f}; "
              f"search rare / grep: {ms(t['rare']) / ms(t['grep rare']):.2f}; "
              f"search common / grep: {ms(t['common']) / ms(t['grep common']):.2f}; "
              f"archive / write: {ms(t['archive']) / ms(t['write']):.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""POST /api/chat against a stored conversation just under the summarisation threshold.

Starts the real binary with a temporary home whose config.yaml points the active provider at
a fake chat-completions server run by this script, and a conversation.json of a few hundred
messages (about 117,000 estimated tokens). Per request it takes, on one monotonic clock:
  - send    the moment the client starts writing the request,
  - first   the moment the fake provider reads the first byte of the upstream request,
  - full    the moment the fake provider has the whole upstream request,
  - done    the moment the client has the whole answer.
first - send is the server's own work before the provider is asked (the measured figure);
GET /api/info, sent just before each chat request, gives the client-server round trip.

Each round restarts the binary on a fresh copy of the conversation, so every measured
request sees the same stored size; the first chat request of a round (one-off start-up
costs) is reported apart.

Usage: bench.py ORVEX_BINARY [rounds] [requests-per-round]
"""

import datetime
import json
import os
import random
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

THRESHOLD = 120000
TARGET_TOKENS = 117000
MAX_MESSAGE = 300  # characters of a measured chat message

# ---------------------------------------------------------------------------------------
# Conversation


FR_WORDS = (
    "le la les un une des du de et à où ça été déjà très après préféré répertoire fichier "
    "configuration serveur clé réseau problème résolu étape première dernière paramètres "
    "dépendances installé mis à jour vérifié échoué réussi système tâche modèle réponse "
    "question génère écrit lit supprime crée modifie projet dossier chemin erreur journal "
    "sécurité accès mémoire processeur requête délai fenêtre terminal commande sortie entrée "
    "bibliothèque compilé exécuté testé déployé fusionné branche dépôt révision noël garçon "
    "naïve coïncidence cœur œuvre façade déçu reçu français être avoir faire pouvoir"
).split()

CODE_LINES = [
    "for (const auto& m : messages) total += tokensOf(m);",
    "if err != nil { return fmt.Errorf(\"reading config: %w\", err) }",
    "def load(path):\n    with open(path, encoding='utf-8') as f:\n        return json.load(f)",
    "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id;",
    "const res = await fetch('/api/chat', { method: 'POST', body: JSON.stringify(msg) });",
    "cmake -S . -B build -G Ninja && ninja -C build",
    "<div class=\"card\">\n  <span>Résultat &amp; état</span>\n</div>",
    "echo \"PATH=$PATH\" | tr ':' '\\n' | grep -v snap",
]

TOOLS = ["terminal", "read_file", "list_files", "grep_content", "search_files", "get_config"]


def sentence(rng):
    words = [rng.choice(FR_WORDS) for _ in range(rng.randint(6, 18))]
    return " ".join(words).capitalize() + rng.choice([".", ".", ".", " ?", " !"])


def paragraph(rng, chars):
    out = []
    n = 0
    while n < chars:
        if rng.random() < 0.15:
            s = "```\n" + rng.choice(CODE_LINES) + "\n```"
        else:
            s = sentence(rng)
        out.append(s)
        n += len(s) + 1
    return " ".join(out)


def tool_answer(rng):
    """An assistant answer that used tools, in its stored JSON form."""
    calls, results = [], []
    for i in range(rng.randint(1, 3)):
        name = rng.choice(TOOLS)
        cid = "call_%08x" % rng.getrandbits(32)
        if name == "terminal":
            args = json.dumps({"command": "ls -la ~/projets/démo && git status"}, ensure_ascii=False)
        else:
            args = json.dumps({"path": "~/projets/démo/src/main_%d.cpp" % i}, ensure_ascii=False)
        result = paragraph(rng, rng.randint(400, 2500))
        calls.append({"args": args, "name": name, "tool_call_id": cid})
        results.append({"args": args, "is_error": rng.random() < 0.1, "name": name,
                        "result": result, "tool_call_id": cid})
    stored = {"content": paragraph(rng, rng.randint(100, 800)), "tool_calls": calls,
              "tool_results": results}
    return json.dumps(stored, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def display_text(role, content):
    """What the server counts for a message (the readable text of a stored answer)."""
    if role != "assistant":
        return content
    try:
        obj = json.loads(content)
    except ValueError:
        return content
    if not isinstance(obj, dict):
        return content
    out = obj.get("content") or ""
    for c in obj.get("tool_calls") or []:
        out += "\n[" + c.get("name", "") + "] " + c.get("args", "")
    for r in obj.get("tool_results") or []:
        out += "\n[result" + (":" + r["name"] if r.get("name") else "") + "] " + r.get("result", "")
    return out


def tokens_of(messages):
    return sum(len(display_text(m["role"], m["content"])) // 4 for m in messages)


def make_conversation(target):
    rng = random.Random(20240601)
    start = datetime.datetime.now().astimezone() - datetime.timedelta(days=3)
    messages = []
    total = 0
    i = 0
    while True:
        role = "user" if i % 2 == 0 else "assistant"
        if role == "user":
            content = paragraph(rng, rng.randint(60, 1200))
        elif rng.random() < 0.3:
            content = tool_answer(rng)
        else:
            content = paragraph(rng, rng.randint(300, 4000))
        cost = len(display_text(role, content)) // 4
        if total + cost > target and role == "user":
            break
        t = start + datetime.timedelta(seconds=37 * i)
        ns = int(t.timestamp() * 1e9)
        messages.append({
            "id": t.strftime("%Y%m%d%H%M%S") + ".%03d-%d" % (t.microsecond // 1000, ns),
            "role": role,
            "content": content,
            "time": t.isoformat(timespec="seconds"),
        })
        total += cost
        i += 1
    now = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    return {"messages": messages, "created_at": start.isoformat(timespec="seconds"),
            "updated_at": now}


# ---------------------------------------------------------------------------------------
# Fake provider


class FakeProvider:
    """Answers every chat-completions request and stamps its first and last byte."""

    ANSWER = ("D'accord, j'ai vérifié la configuration : le serveur répond et les dépendances "
              "sont à jour. Étape suivante : relancer la compilation puis les tests.")

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.stamps = []  # (first, full, body bytes)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                first = None
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    if first is None:
                        first = time.perf_counter()
                    buf += chunk
                if first is None:
                    first = time.perf_counter()
                head, _, buf = buf.partition(b"\r\n\r\n")
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                length = int(m.group(1)) if m else 0
                while len(buf) < length:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    buf += chunk
                full = time.perf_counter()
                body, buf = buf[:length], buf[length:]
                with self.lock:
                    self.stamps.append((first, full, len(body)))
                answer = json.dumps({
                    "id": "chatcmpl-bench", "object": "chat.completion", "created": 0,
                    "model": "bench-model",
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": self.ANSWER}}],
                    "usage": {"prompt_tokens": 100, "completion_tokens": 20,
                              "total_tokens": 120},
                }).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
        finally:
            conn.close()

    def take(self):
        with self.lock:
            out, self.stamps = self.stamps, []
        return out


# ---------------------------------------------------------------------------------------
# Client


def request(port, method, path, body=b""):
    """One request on its own connection; returns (send stamp, done stamp, status, body)."""
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (method, path, port, len(body))).encode()
    data = head + body
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    send = time.perf_counter()
    s.sendall(data)
    chunks = []
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    done = time.perf_counter()
    s.close()
    raw = b"".join(chunks)
    status = int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else 0
    return send, done, status, raw.partition(b"\r\n\r\n")[2]


def get_json(port, path):
    _, _, status, body = request(port, "GET", path)
    if status != 200:
        raise RuntimeError("%s: status %d" % (path, status))
    return json.loads(body)


# ---------------------------------------------------------------------------------------
# Server process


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


# ---------------------------------------------------------------------------------------


def ms(values):
    return [v * 1000.0 for v in values]


def pct(values, p):
    v = sorted(values)
    k = (len(v) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def row(name, values):
    v = ms(values)
    return "| %s | %d | %.2f | %.2f | %.2f | %.2f |" % (
        name, len(v), statistics.median(v), pct(v, 0.9), min(v), max(v))


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    per_round = int(sys.argv[3]) if len(sys.argv) > 3 else 20

    conv = make_conversation(TARGET_TOKENS)
    conv_text = json.dumps(conv, ensure_ascii=False, indent=2)
    msgs = conv["messages"]
    base_tokens = tokens_of(msgs)
    n_tool = sum(1 for m in msgs if m["role"] == "assistant" and m["content"].startswith("{"))
    raw_chars = sum(len(m["content"]) for m in msgs)
    print("conversation: %d messages (%d user, %d assistant of which %d with tools), "
          "%d characters of content, %d readable, %d estimated tokens, file %d bytes"
          % (len(msgs), sum(m["role"] == "user" for m in msgs),
             sum(m["role"] == "assistant" for m in msgs), n_tool, raw_chars,
             sum(len(display_text(m["role"], m["content"])) for m in msgs), base_tokens,
             len(conv_text.encode())))

    # Each request stores the message and the answer; a round must stay under the threshold.
    per_request = (MAX_MESSAGE + len(FakeProvider.ANSWER)) // 4 + 2
    if base_tokens + (per_round + 1) * per_request >= THRESHOLD:
        sys.exit("%d requests per round would pass the summarisation threshold; at most %d"
                 % (per_round, (THRESHOLD - base_tokens) // per_request - 1))

    fake = FakeProvider()
    root = tempfile.mkdtemp(prefix="orvex-bench-chat-")
    home, cfg, stubs = write_home(root, fake.port)
    conv_path = os.path.join(cfg, "orvex", "conversation.json")
    rng = random.Random(7)

    results = {"stream": [], "plain": []}  # (first-send, full-send, done-send)
    warm = []
    info = []
    upstream_bytes = []
    try:
        for rnd in range(rounds):
            with open(conv_path, "w", encoding="utf-8") as f:
                f.write(conv_text)
            os.chmod(conv_path, 0o600)
            proc, port = start_server(binary, home, cfg, stubs)
            try:
                hist = get_json(port, "/api/chat/history")
                if hist["tokens"] != base_tokens or len(hist["messages"]) != len(msgs):
                    raise RuntimeError("server sees %d tokens in %d messages, expected %d in %d"
                                       % (hist["tokens"], len(hist["messages"]), base_tokens,
                                          len(msgs)))
                for i in range(per_round + 1):
                    stream = i % 2 == 1
                    s, d, status, _ = request(port, "GET", "/api/info")
                    if status != 200:
                        raise RuntimeError("/api/info: status %d" % status)
                    if i > 0:
                        info.append(d - s)
                    text = paragraph(rng, rng.randint(100, 260))[:MAX_MESSAGE]
                    body = json.dumps({"message": text, "stream": stream},
                                      ensure_ascii=False).encode()
                    fake.take()
                    s, d, status, answer = request(port, "POST", "/api/chat", body)
                    stamps = fake.take()
                    if status != 200:
                        raise RuntimeError("/api/chat: status %d: %r" % (status, answer[:300]))
                    if len(stamps) != 1:
                        raise RuntimeError("%d upstream requests for one chat request"
                                           % len(stamps))
                    if (b'"done":"true"' if stream else b'"content"') not in answer:
                        raise RuntimeError("unexpected answer: %r" % answer[:300])
                    first, full, nbytes = stamps[0]
                    sample = (first - s, full - s, d - s)
                    if i == 0:
                        warm.append(sample)
                    else:
                        results["stream" if stream else "plain"].append(sample)
                        upstream_bytes.append(nbytes)
                hist = get_json(port, "/api/chat/history")
                if hist["tokens"] >= THRESHOLD or hist.get("summary"):
                    raise RuntimeError("round %d went over the threshold (%d tokens)"
                                       % (rnd + 1, hist["tokens"]))
                end_tokens = hist["tokens"]
            finally:
                stop_server(proc)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    both = results["stream"] + results["plain"]
    print("rounds: %d, chat requests measured: %d streamed + %d not streamed "
          "(plus %d first requests of a round), upstream body median %d bytes, "
          "estimated tokens at the end of a round %d"
          % (rounds, len(results["stream"]), len(results["plain"]), len(warm),
             statistics.median(upstream_bytes), end_tokens))
    print()
    print("| interval (ms) | n | median | p90 | min | max |")
    print("|---|---:|---:|---:|---:|---:|")
    print(row("request → first upstream byte, streamed", [x[0] for x in results["stream"]]))
    print(row("request → first upstream byte, not streamed", [x[0] for x in results["plain"]]))
    print(row("request → first upstream byte, all", [x[0] for x in both]))
    print(row("request → whole upstream request, all", [x[1] for x in both]))
    print(row("request → whole answer, all", [x[2] for x in both]))
    print(row("first request of a round → first upstream byte", [x[0] for x in warm]))
    print(row("GET /api/info round trip (baseline)", info))
    med = statistics.median(ms([x[0] for x in both]))
    print()
    print("goal: median request → first upstream byte under 25 ms: %s (%.2f ms)"
          % ("met" if med < 25 else "NOT met", med))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Crash harness: SIGKILL during bursts of concurrent writes to every store, then a restart.

Each trial gets a fresh temporary home seeded with the user's own files (MCP servers of their
own in all five editors' files, a configuration with two provider keys, skill files to import),
starts `orvex --no-open --port=0`, runs a burst of concurrent writers of one kind and, in most
trials, kills the server with SIGKILL after a random delay. Kinds:

  config   profile fields, terminal settings, and the assistant's settings tools through
           /api/tool/call (set_provider, manage_ssh), all on config.yaml at once
  chat     the main and the shell conversations (and the usage store the chat records into)
  skills   imports (store copy, then both deployed copies) and exports over earlier exports
  mcp      the editors' files (all, and one at a time) and the MCP receipt
  lsp      the language-server receipts written by the health check
  mixed    one writer of each kind

Every writer records what the server acknowledged (a 200 answer). Checks, counted by kind:

  parse       every store file is whole: JSON files parse, SKILL.md files have a closed front
              matter, and the restart moves no file aside as unreadable (*.corrupt-*)
  restart     the server restarted, listened and served
  acked       every acknowledged write is there after the restart (a later unacknowledged
              value of the same field may have replaced it)
  temp        no temporary file of an atomic write (.<name>.tmp-XXXXXX) and no staged skill
              folder is left once the start-up sweep has run; the ones the kill left are aged
              by two minutes first, as if the restart came later (the sweep spares younger
              ones: they may be writes under way)
  editors     the user's own entries are in every editor's file as they were, and a .bak,
              when there is one, holds the user's file as it was before orvex first wrote it
  skills      no empty skill folder; a deployed copy that differs from the store (an import
              cut between its writes) is listed out of date and one deploy brings it in line

Some trials (every --calm-every-th) run two or three concurrent config writers without a kill:
at the end every acknowledged change must be there, none undone by another writer.

With --chat-messages N every trial starts from a stored conversation of N messages of 1 KiB
(all but the last 20 summarised), so that each write of conversation.json is long and a kill
lands inside one; the check "acked" then also wants those N messages back, unchanged and in
order.

Usage: crash.py --binary ORVEX [--trials N] [--seed S] [--time-limit SECONDS] [--keep]
                [--kinds chat,mixed] [--chat-messages N]
Exit status 1 when any check failed.
"""

import argparse
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KINDS = ["config", "chat", "skills", "mcp", "lsp", "mixed"]
TEMP_RE = re.compile(r"^\..+\.tmp-[A-Za-z0-9]{6}$")
STAGE_RE = re.compile(r"^\..+\.stage-[A-Za-z0-9]{6}$")
TOKENS_PER_ANSWER = 120

EDITORS = {
    # path under home: member holding the servers
    ".config/crush/crush.json": "mcps",
    ".claude.json": "mcpServers",
    ".cursor/mcp.json": "mcpServers",
    ".vscode/mcp.json": "servers",
    ".windsurf/mcp.json": "mcpServers",
}
MINE = {"command": "my-own-server", "args": ["--port", "7000"], "env": {"TOKEN": "mine"}}


# ---------------------------------------------------------------------------------------
# A chat-completions provider that answers every request after a short pause.


class FakeProvider:
    def __init__(self):
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_POST(self):
                try:
                    self.answer()
                except OSError:
                    pass  # the server was killed mid-request

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                time.sleep(owner.rng.uniform(0.0, 0.02))
                body = json.dumps({
                    "id": "chatcmpl-crash", "object": "chat.completion", "created": 0,
                    "model": "crash-model",
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": "Entendu."}}],
                    "usage": {"prompt_tokens": 100, "completion_tokens": 20,
                              "total_tokens": TOKENS_PER_ANSWER},
                }).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Quiet(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass

        self.rng = random.Random(1)
        self.server = Quiet(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


# ---------------------------------------------------------------------------------------
# The server process


class Server:
    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.home = os.path.join(root, "home")
        self.xdg = os.path.join(root, "xdg")
        self.stubs = os.path.join(root, "stubs")
        self.proc = None
        self.port = None

    def start(self, timeout=60):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.xdg, SHELL="/bin/sh",
                   PATH=self.stubs + ":/usr/bin:/bin")
        self.proc = subprocess.Popen([self.binary, "--no-open", "--port=0"], env=env,
                                     cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + timeout
        log = b""
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            log += line
            m = re.search(rb"Listening on \S*:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                threading.Thread(target=self.proc.stderr.read, daemon=True).start()
                return True
        self.kill()
        sys.stderr.write("server did not start:\n" + log.decode(errors="replace") + "\n")
        return False

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


def call(port, method, path, body=None, timeout=30):
    """(status, parsed body or None); status 0 when the connection failed."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        raw = res.read()
        conn.close()
        try:
            return res.status, json.loads(raw) if raw.strip() else None
        except ValueError:
            return res.status, None
    except (OSError, http.client.HTTPException):
        return 0, None


# ---------------------------------------------------------------------------------------
# The seeded home


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def seed_conversation(path, count, rng):
    """count stored messages of 1 KiB in path; returns their contents in order."""
    contents = []
    # One random text, cut differently for each message: quick to make for 50,000 of them.
    block = "".join(rng.choice("abcdefghij é") for _ in range(2048))
    with open(path, "w", encoding="utf-8") as f:
        f.write('{\n  "messages": [')
        for i in range(count):
            at = (i * 37) % 1024
            content = "seed-%d " % i + block[at:at + 1010]
            contents.append(content)
            m = {"id": "20261231000000.000-%d" % (1767139200000000000 + i),
                 "role": "user" if i % 2 == 0 else "assistant", "content": content,
                 "time": "2026-12-31T00:00:00Z"}
            if i < count - 20:
                m["summarized"] = True
            f.write(("," if i else "") + "\n    " + json.dumps(m))
        f.write('\n  ],\n  "summary": "seed",\n  "created_at": "2026-12-31T00:00:00Z",\n'
                '  "updated_at": "2026-12-31T00:00:00Z"\n}')
    return contents


def seed(root, provider_port):
    home = os.path.join(root, "home")
    xdg = os.path.join(root, "xdg")
    stubs = os.path.join(root, "stubs")
    write(os.path.join(stubs, "starship"), "#!/bin/sh\necho 'starship 1.20.0'\n")
    write(os.path.join(stubs, "gopls"), "#!/bin/sh\necho 'golang.org/x/tools/gopls v0.15.3'\n")
    for name in ("starship", "gopls"):
        os.chmod(os.path.join(stubs, name), 0o755)
    write(os.path.join(xdg, "orvex", "config.yaml"),
          "version: 0.8.0\nprofile:\n    name: Ada\n    pseudo: ada\nai:\n    providers:\n"
          "        - name: openai\n          api_key: sk-crash\n"
          "          base_url: http://127.0.0.1:%d/v1\n          model: crash-model\n"
          "          active: true\n"
          "        - name: minimax\n          api_key: mm-secret-key\n"
          "          model: MiniMax-M2.7\n          active: false\n" % provider_port)
    originals = {}
    for rel, member in EDITORS.items():
        doc = {"userSetting": True, member: {"mine": MINE}}
        if rel == ".claude.json":
            doc = {"numStartups": 12, member: {"mine": MINE}, "projects": {"/p": {"x": 1}}}
        text = json.dumps(doc, indent=2)
        write(os.path.join(home, rel), text)
        originals[rel] = text
    return originals


# ---------------------------------------------------------------------------------------
# Writers: each loops until stopped or until the server stops answering, and records what
# was acknowledged.


class Record:
    def __init__(self):
        self.lock = threading.Lock()
        self.acked = collections.defaultdict(list)      # key -> acknowledged values in order
        self.attempted = collections.defaultdict(list)  # key -> every value sent

    def attempt(self, key, value):
        with self.lock:
            self.attempted[key].append(value)

    def ack(self, key, value):
        with self.lock:
            self.acked[key].append(value)


def tool_ok(body):
    return isinstance(body, dict) and body.get("success") and not (
        body.get("result") or {}).get("is_error")


def config_writers(port, rec, tag, rng):
    def profile(field, fmt):
        def run(n):
            v = fmt % (tag, n)
            rec.attempt("profile." + field, v)
            st, _ = call(port, "PUT", "/api/config/profile", {field: v})
            if st == 200:
                rec.ack("profile." + field, v)
            return st
        return run

    def font(n):
        v = "font-%s-%d" % (tag, n)
        rec.attempt("terminal.font_family", v)
        st, _ = call(port, "PUT", "/api/terminal/settings", {"font_family": v})
        if st == 200:
            rec.ack("terminal.font_family", v)
        return st

    def model(n):
        v = "model-%s-%d" % (tag, n)
        rec.attempt("provider.model", v)
        st, body = call(port, "POST", "/api/tool/call",
                        {"tool": "set_provider", "args": {"name": "openai", "model": v}})
        if st == 200 and tool_ok(body):
            rec.ack("provider.model", v)
        return st

    def ssh(n):
        v = "ssh-%s-%d" % (tag, n)
        rec.attempt("ssh", v)
        st, body = call(port, "POST", "/api/tool/call",
                        {"tool": "manage_ssh",
                         "args": {"action": "add", "name": v, "host": "h.test", "user": "u"}})
        if st == 200 and tool_ok(body):
            rec.ack("ssh", v)
        return st

    return [profile("email", "%s-%d@example.test"), profile("pseudo", "p-%s-%d"), font, model, ssh]


def chat_writers(port, rec, tag, rng):
    def main(n):
        v = "main-%s-%d" % (tag, n)
        rec.attempt("chat", v)
        st, _ = call(port, "POST", "/api/chat", {"message": v, "stream": False})
        if st == 200:
            rec.ack("chat", v)
        return st

    def shell(n):
        v = "shell-%s-%d" % (tag, n)
        rec.attempt("shell", v)
        st, _ = call(port, "POST", "/api/shell/chat", {"message": v, "stream": False})
        if st == 200:
            rec.ack("shell", v)
        return st

    return [main, main, shell]


def skill_writers(port, rec, tag, rng, root):
    names = ["skill-%s-%d" % (tag, i) for i in range(2)]

    def importer(name):
        def run(n):
            src = os.path.join(root, "src", name, "SKILL.md")
            write(src, "---\nname: %s\ndescription: version %d\ntarget: both\n---\n\n"
                       "# %s\n%s\n" % (name, n, name, "Étape %d. " % n * 20))
            rec.attempt("skill." + name, n)
            st, _ = call(port, "POST", "/api/skills/import", {"import_path": src})
            if st == 200:
                rec.ack("skill." + name, n)
            return st
        return run

    def exporter(n):
        name = names[n % 2]
        path = os.path.join(root, "exports", name + ".md")
        st, _ = call(port, "POST", "/api/skills/export", {"name": name, "export_path": path})
        if st == 200:
            rec.ack("export", path)
        st2, body = call(port, "POST", "/api/skills/export", {"name": name})
        if st2 == 200 and body:
            rec.ack("export", body.get("path"))
        return st  # 500 before the skill is imported: the loop goes on

    return [importer(names[0]), importer(names[1]), exporter]


def mcp_writers(port, rec, tag, rng):
    editors = ["crush", "claude", "cursor", "vscode", "windsurf"]

    def all_editors(n):
        st, _ = call(port, "POST", "/api/mcp/configure", {})
        if st == 200:
            rec.ack("mcp", "all")
        return st

    def one(n):
        st, _ = call(port, "POST", "/api/mcp/configure", {"editor": rng.choice(editors)})
        if st == 200:
            rec.ack("mcp", "one")
        return st

    return [all_editors, one, one]


def lsp_writers(port, rec, tag, rng):
    def health(n):
        st, _ = call(port, "GET", "/api/lsp/health")
        if st == 200:
            rec.ack("lsp", n)
        return st

    return [health, health]


def run_writers(writers, stop, limit=None):
    """Runs each writer in its own thread until stop is set, a request fails to get through
    (the server is gone) or, with limit, after that many calls each."""
    def loop(w):
        n = 0
        while not stop.is_set() and (limit is None or n < limit):
            if w(n) == 0:
                return
            n += 1
    threads = [threading.Thread(target=loop, args=(w,), daemon=True) for w in writers]
    for t in threads:
        t.start()
    return threads


# ---------------------------------------------------------------------------------------
# Checks


def walk(root):
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            yield d, name


def leftovers(root):
    out = []
    for d, name in walk(root):
        p = os.path.join(d, name)
        if TEMP_RE.match(name) and os.path.isfile(p) and not os.path.islink(p):
            out.append(p)
        elif STAGE_RE.match(name) and os.path.isdir(p) and not os.path.islink(p):
            out.append(p)
    return out


def whole(root):
    """Files that are not whole: JSON that does not parse, SKILL files cut short."""
    bad = []
    for d, name in walk(root):
        p = os.path.join(d, name)
        if not os.path.isfile(p) or os.path.islink(p) or TEMP_RE.match(name):
            continue
        if d.startswith(os.path.join(root, "src")) or d.startswith(os.path.join(root, "stubs")):
            continue
        if name.endswith(".json") or name.endswith(".json.bak"):
            try:
                with open(p) as f:
                    json.load(f)
            except ValueError:
                bad.append(p)
        elif name == "SKILL.md" or name.endswith(".md") and "exports" in d:
            with open(p, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if not text.startswith("---\n") or "\n---\n" not in text[3:] or not text.endswith("\n"):
                bad.append(p)
    return bad


def seq_ok(acked, attempted, final):
    """The final value is one that was sent, no older than the last acknowledged one."""
    if not acked:
        return True
    if final not in attempted:
        return False
    return attempted.index(final) >= attempted.index(acked[-1])


class Trial:
    def __init__(self, args, n, kind, calm, provider):
        self.args = args
        self.n = n
        self.kind = kind
        self.calm = calm
        self.rng = random.Random(args.seed * 100003 + n)
        self.root = tempfile.mkdtemp(prefix="orvex-crash-")
        self.originals = seed(self.root, provider.port)
        self.seeded = []
        if args.chat_messages:
            self.seeded = seed_conversation(os.path.join(self.root, "xdg", "orvex", "conversation.json"),
                                            args.chat_messages, self.rng)
        self.server = Server(args.binary, self.root)
        self.rec = Record()
        self.failures = collections.Counter()
        self.notes = collections.Counter()
        self.details = []

    def fail(self, check, what):
        self.failures[check] += 1
        self.details.append("%s: %s" % (check, what))

    def writers(self, port, tag):
        r = self.rng
        if self.kind == "config":
            ws = config_writers(port, self.rec, tag, r)
            return r.sample(ws, 3) if self.calm else ws
        if self.kind == "chat":
            return chat_writers(port, self.rec, tag, r)
        if self.kind == "skills":
            return skill_writers(port, self.rec, tag, r, self.root)
        if self.kind == "mcp":
            return mcp_writers(port, self.rec, tag, r)
        if self.kind == "lsp":
            return lsp_writers(port, self.rec, tag, r)
        ws = []
        ws += config_writers(port, self.rec, tag, r)[:3]
        ws += chat_writers(port, self.rec, tag, r)[:1]
        ws += skill_writers(port, self.rec, tag, r, self.root)[:1]
        ws += mcp_writers(port, self.rec, tag, r)[:1]
        ws += lsp_writers(port, self.rec, tag, r)[:1]
        return ws

    def run(self):
        try:
            if not self.server.start():
                self.fail("restart", "first start")
                return
            stop = threading.Event()
            if self.calm:
                threads = run_writers(self.writers(self.server.port, "a"), stop, limit=6)
                for t in threads:
                    t.join(60)
                self.check_after(self.server.port, killed=False)
                self.server.stop()
                return
            threads = run_writers(self.writers(self.server.port, "a"), stop)
            time.sleep(self.rng.uniform(0.02, 0.4))
            self.server.kill()
            stop.set()
            for t in threads:
                t.join(60)
            self.after_kill()
        finally:
            self.server.kill()
            if not (self.args.keep and self.failures):
                shutil.rmtree(self.root, ignore_errors=True)

    def after_kill(self):
        for p in whole(self.root):
            self.fail("parse", os.path.relpath(p, self.root))
        left = leftovers(self.root)
        if left:
            self.notes["temp files left by the kill"] += len(left)
            self.notes["trials with temp files left by the kill"] += 1
        # As if the restart came more than a minute later.
        old = time.time() - 120
        for p in left:
            os.utime(p, (old, old), follow_symlinks=False)
        if not self.server.start():
            self.fail("restart", "did not listen")
            return
        st, _ = call(self.server.port, "GET", "/api/info")
        if st != 200:
            self.fail("restart", "GET /api/info answered %d" % st)
        deadline = time.time() + 5
        while leftovers(self.root) and time.time() < deadline:
            time.sleep(0.05)
        for p in leftovers(self.root):
            self.fail("temp", os.path.relpath(p, self.root))
        for d, name in walk(self.root):
            if ".corrupt-" in name:
                self.fail("parse", "moved aside at start: " + os.path.relpath(os.path.join(d, name), self.root))
        self.check_after(self.server.port, killed=True)
        self.server.stop()

    def check_after(self, port, killed):
        rec = self.rec
        st, cfg = call(port, "GET", "/api/config")
        if st != 200 or not isinstance(cfg, dict):
            self.fail("restart" if killed else "acked", "GET /api/config answered %d" % st)
            return
        profile = cfg.get("profile") or {}
        for field in ("email", "pseudo"):
            key = "profile." + field
            if not seq_ok(rec.acked[key], rec.attempted[key], profile.get(field)):
                self.fail("acked", "%s is %r, last acknowledged %r" % (key, profile.get(field), rec.acked[key][-1]))
        term = cfg.get("terminal") or {}
        key = "terminal.font_family"
        if not seq_ok(rec.acked[key], rec.attempted[key], term.get("font_family")):
            self.fail("acked", "%s is %r, last acknowledged %r" % (key, term.get("font_family"), rec.acked[key][-1]))
        names = {c.get("name") for c in (term.get("ssh") or [])}
        for v in rec.acked["ssh"]:
            if v not in names:
                self.fail("acked", "ssh connection %s lost" % v)
        if rec.acked["provider.model"]:
            st, body = call(port, "GET", "/api/providers")
            models = {p["name"]: p["model"] for p in (body or {}).get("providers", [])}
            key = "provider.model"
            if not seq_ok(rec.acked[key], rec.attempted[key], models.get("openai")):
                self.fail("acked", "openai model is %r, last acknowledged %r" % (models.get("openai"), rec.acked[key][-1]))
        self.check_chat(port)
        self.check_skills(port)
        self.check_editors()
        if not killed:
            for key, values in rec.acked.items():
                self.notes["acknowledged writes"] += len(values)

    def check_chat(self, port):
        rec = self.rec
        if self.seeded:
            st, body = call(port, "GET", "/api/chat/history", timeout=120)
            got = [m.get("content") for m in (body or {}).get("messages") or []]
            if got[:len(self.seeded)] != self.seeded:
                self.fail("acked", "the %d stored messages came back as %d, not as they were"
                          % (len(self.seeded), min(len(got), len(self.seeded))))
        for key, path in (("chat", "/api/chat/history"), ("shell", "/api/shell/chat/history")):
            if not rec.acked[key]:
                continue
            st, body = call(port, "GET", path)
            contents = {m.get("content") for m in (body or {}).get("messages") or []}
            for v in rec.acked[key]:
                if v not in contents:
                    self.fail("acked", "%s message %s lost" % (key, v))
        if rec.acked["chat"]:
            st, body = call(port, "GET", "/api/providers/consumption")
            # providers: a map from name to its record
            got = (((body or {}).get("providers") or {}).get("openai") or {}).get("total_requests", 0)
            if got < len(rec.acked["chat"]):
                self.fail("acked", "usage: %d requests recorded, %d chat answers acknowledged" % (got, len(rec.acked["chat"])))

    def check_skills(self, port):
        rec = self.rec
        home = self.server.home
        for base in (".orvex/skills", ".config/crush/skills", ".claude/skills"):
            d = os.path.join(home, base)
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                p = os.path.join(d, name)
                if os.path.isdir(p) and not os.path.islink(p) and not os.listdir(p):
                    self.fail("skills", "empty folder " + os.path.join(base, name))
        skill_keys = [k for k in rec.acked if k.startswith("skill.")]
        if not skill_keys and not rec.acked["export"]:
            return
        for key in skill_keys:
            name = key[len("skill."):]
            try:
                with open(os.path.join(home, ".orvex/skills", name, "SKILL.md")) as f:
                    text = f.read()
                version = int(re.search(r"description: version (\d+)", text).group(1))
            except (OSError, AttributeError):
                self.fail("acked", "skill %s missing from the store" % name)
                continue
            if version < rec.acked[key][-1]:
                self.fail("acked", "skill %s at version %d, %d acknowledged" % (name, version, rec.acked[key][-1]))
        for path in set(rec.acked["export"]):
            if not path or not os.path.isfile(path):
                self.fail("acked", "export %s missing" % path)
        st, body = call(port, "GET", "/api/skills")
        stale = [s["name"] for s in (body or {}).get("skills") or [] if s.get("out_of_date")]
        if stale:
            self.notes["skills out of date after the kill"] += len(stale)
            call(port, "POST", "/api/skills/deploy", {})
            st, body = call(port, "GET", "/api/skills")
            still = [s["name"] for s in (body or {}).get("skills") or [] if s.get("out_of_date")]
            for name in still:
                self.fail("skills", "%s still out of date after a deploy" % name)

    def check_editors(self):
        home = self.server.home
        for rel, member in EDITORS.items():
            p = os.path.join(home, rel)
            try:
                with open(p) as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                continue  # counted by the parse check
            if (doc.get(member) or {}).get("mine") != MINE:
                self.fail("editors", "%s lost the user's entry" % rel)
            if rel == ".claude.json" and doc.get("numStartups") != 12:
                self.fail("editors", "%s lost the user's other settings" % rel)
            bak = p + ".bak"
            if os.path.exists(bak):
                with open(bak) as f:
                    if f.read() != self.originals[rel]:
                        self.fail("editors", "%s.bak is not the user's file" % rel)


# ---------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--trials", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--time-limit", type=float, default=0, help="start no trial after this many seconds")
    ap.add_argument("--calm-every", type=int, default=6, help="every n-th trial runs without a kill")
    ap.add_argument("--keep", action="store_true", help="keep the homes of failed trials")
    ap.add_argument("--kinds", default=",".join(KINDS), help="the kinds of trial to run, in turn")
    ap.add_argument("--chat-messages", type=int, default=0,
                    help="messages of the stored conversation each trial starts from")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)

    provider = FakeProvider()
    started = time.time()
    per_kind = collections.defaultdict(collections.Counter)
    notes = collections.Counter()
    details = []
    ran = 0
    killed = 0
    for n in range(args.trials):
        if args.time_limit and time.time() - started > args.time_limit:
            break
        calm = args.calm_every > 0 and n % args.calm_every == args.calm_every - 1
        kinds = args.kinds.split(",")
        kind = "config" if calm else kinds[killed % len(kinds)]
        killed += 0 if calm else 1
        trial = Trial(args, n, kind, calm, provider)
        trial.run()
        ran += 1
        label = "config (no kill)" if calm else kind
        per_kind[label]["trials"] += 1
        per_kind[label]["failed trials"] += 1 if trial.failures else 0
        for check, count in trial.failures.items():
            per_kind[label][check] += count
        notes.update(trial.notes)
        for d in trial.details[:5]:
            details.append("trial %d (%s): %s%s" % (n, label, d, " [kept: %s]" % trial.root if args.keep else ""))
    provider.close()

    checks = ["parse", "restart", "acked", "temp", "editors", "skills"]
    print("%d trials in %.0f s (seed %d)" % (ran, time.time() - started, args.seed))
    print("%-18s %7s %7s %s" % ("kind", "trials", "failed", "  ".join("%7s" % c for c in checks)))
    total = collections.Counter()
    for label in sorted(per_kind):
        c = per_kind[label]
        total.update(c)
        print("%-18s %7d %7d %s" % (label, c["trials"], c["failed trials"],
                                   "  ".join("%7d" % c[k] for k in checks)))
    print("%-18s %7d %7d %s" % ("all", total["trials"], total["failed trials"],
                               "  ".join("%7d" % total[k] for k in checks)))
    for k in sorted(notes):
        print("%s: %d" % (k, notes[k]))
    for d in details[:40]:
        print(d)
    return 1 if total["failed trials"] else 0


if __name__ == "__main__":
    sys.exit(main())

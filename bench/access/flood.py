#!/usr/bin/python3
"""Floods against the transport's gate and caps, with the user's own requests in between.

Each binary given is started in turn (fresh temporary home), then:

1. half-open: HALF_OPEN sockets from the user's own account, half of them with half a request
   head, kept open (a closed one is opened again) while the user sends USER_REQUESTS
   `GET /api/info` on fresh connections;
2. slow heads (another account): SLOW sockets of `nobody` that send a head a byte a second
   and open again when closed, with the user's requests in between;
3. large bodies (another account): BODIES connections of `nobody` each sending a
   `POST /api/terminal` with a 60 MB body as fast as the server takes it (again and again),
   while the server's resident set is sampled every 50 ms and the user's requests go on.

Steps 2 and 3 need root (to act as `nobody`) and are skipped otherwise. Reports, per binary
and step, the user's requests that failed (any status but 200, or no answer within 10 s),
their median and worst latency, and for step 3 the idle and peak resident set and their ratio.
The goal: no failed request of the user, and a peak at most 2x idle.

Usage: flood.py BINARY [BINARY...]   (env: HALF_OPEN=2000 SLOW=1400 BODIES=16 SECONDS=15)
"""

import os
import pwd
import resource
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402

HALF_OPEN = int(os.environ.get("HALF_OPEN", "2000"))
SLOW = int(os.environ.get("SLOW", "1400"))
BODIES = int(os.environ.get("BODIES", "16"))
SECONDS = float(os.environ.get("SECONDS", "15"))
USER_REQUESTS = 50
BODY_BYTES = 60 * 1000 * 1000


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def user_get(port, timeout=10.0):
    """One GET /api/info on a fresh connection: (status, seconds); status 0 when none came."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - start


def user_requests(port, count, gap):
    results = []
    for _ in range(count):
        results.append(user_get(port))
        time.sleep(gap)
    return results


def summary(results):
    failed = sum(1 for status, _ in results if status != 200)
    times = [t for _, t in results]
    return (f"{failed} of {len(results)} failed, median {statistics.median(times) * 1000:.1f} ms,"
            f" worst {max(times) * 1000:.1f} ms")


def half_open(port):
    """The user's own half-open sockets, kept at HALF_OPEN while the user's requests run."""
    stop = threading.Event()
    opened = [0]

    def keep():
        socks = []
        while not stop.is_set():
            # Drop the ones the server closed, open new ones up to the count.
            alive = []
            for s in socks:
                try:
                    if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                alive.append(s)
            socks = alive
            while len(socks) < HALF_OPEN and not stop.is_set():
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    if len(socks) % 2:
                        s.sendall(b"GET / HTTP/1.1\r\nHost: 12")
                    socks.append(s)
                    opened[0] += 1
                except OSError:
                    time.sleep(0.01)
                    break
            time.sleep(0.05)
        for s in socks:
            s.close()

    t = threading.Thread(target=keep, daemon=True)
    t.start()
    time.sleep(2.0)  # the crowd is in place
    results = user_requests(port, USER_REQUESTS, SECONDS / USER_REQUESTS)
    stop.set()
    t.join()
    return results, opened[0]


def as_nobody(work):
    """Runs work() in a child process as `nobody`; returns its pid, or None without root."""
    if os.geteuid() != 0:
        return None
    nobody = pwd.getpwnam("nobody")
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            work()
        finally:
            os._exit(0)
    return pid


def slow_heads(port, deadline):
    socks = []
    head = f"POST /api/terminal HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 100\r\n"
    sent = 0
    while time.time() < deadline:
        while len(socks) < SLOW:
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        alive = []
        for s in socks:
            try:
                s.send(head[sent % len(head)].encode(), socket.MSG_DONTWAIT)
                alive.append(s)
            except OSError:
                s.close()
        socks = alive
        sent += 1
        time.sleep(1.0)


def large_bodies(port, deadline):
    head = (f"POST /api/terminal HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {BODY_BYTES}\r\n\r\n").encode()
    chunk = b" " * (1 << 20)

    def one():
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(head)
                    for _ in range(BODY_BYTES // len(chunk)):
                        s.sendall(chunk)
                    s.recv(4096)
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=one) for _ in range(BODIES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def from_nobody(pid_of_server, port, attack, sample=False):
    deadline = time.time() + SECONDS
    child = as_nobody(lambda: attack(port, deadline))
    if child is None:
        return None
    peak = [0.0]
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mb(pid_of_server))
            time.sleep(0.05)

    t = threading.Thread(target=sampler, daemon=True)
    if sample:
        t.start()
    time.sleep(1.0)
    results = user_requests(port, USER_REQUESTS, (SECONDS - 2) / USER_REQUESTS)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    stop.set()
    if sample:
        t.join()
    return results, peak[0]


def run(binary):
    tmp = tempfile.mkdtemp(prefix="orvex-bench-flood-")
    home, cfg, stubs = (os.path.join(tmp, d) for d in ("home", "config", "bin"))
    for d in (home, cfg):
        os.makedirs(d)
    write_stubs(stubs)
    proc, port = start_server(binary, home, cfg, stubs)
    try:
        user_get(port)
        time.sleep(1.0)
        idle = rss_mb(proc.pid)
        print(f"{binary}: idle RSS {idle:.1f} MB")
        results, opened = half_open(port)
        print(f"  half-open ({HALF_OPEN} kept, {opened} opened): user {summary(results)}")
        time.sleep(2.0)
        slow = from_nobody(proc.pid, port, slow_heads)
        if slow is None:
            print("  slow heads, large bodies: skipped (needs root to act as nobody)")
            return
        print(f"  slow heads ({SLOW} of nobody): user {summary(slow[0])}")
        time.sleep(2.0)
        idle = rss_mb(proc.pid)
        bodies, peak = from_nobody(proc.pid, port, large_bodies, sample=True)
        print(f"  large bodies ({BODIES} x 60 MB of nobody): user {summary(bodies)}; "
              f"RSS idle {idle:.1f} MB, peak {peak:.1f} MB, {peak / idle:.2f}x")
    finally:
        stop_server(proc)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, HALF_OPEN + SLOW + 1024)), hard))
    print(f"machine: {os.cpu_count()} CPU, load average {os.getloadavg()[0]:.1f}")
    for binary in sys.argv[1:]:
        run(os.path.abspath(binary))


if __name__ == "__main__":
    main()

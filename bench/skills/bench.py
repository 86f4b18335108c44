"""GET /api/skills against a store of N skills: latency of sequential requests on one
keep-alive connection, after a warm-up. Prints median, p90, min and max in ms."""
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def make_home(root, count):
    home = os.path.join(root, "home")
    cfg = os.path.join(root, "config")
    stubs = os.path.join(root, "stubs")
    for d in (home, cfg, stubs):
        os.makedirs(d)
    with open(os.path.join(stubs, "starship"), "w") as f:
        f.write("#!/bin/sh\necho 'starship 1.20.0'\n")
    os.chmod(os.path.join(stubs, "starship"), 0o755)
    body = "\n".join("Step %d: check the code for problem %d and explain the fix." % (i, i)
                     for i in range(25))
    for i in range(count):
        name = "skill-%04d" % i
        text = ("---\nname: %s\ndescription: Reviews code, finds bugs: #%d\nauthor: bench\n"
                "version: 1.0.%d\ntarget: both\ncategory: review\ntags: [go, review, lint]\n"
                "languages: [go]\ndependencies:\n  - {type: tool, name: gofmt, required: true}\n"
                "---\n\n# %s\n\n%s\n" % (name, i, i, name, body))
        dirs = [os.path.join(home, ".orvex/skills", name)]
        if i % 2 == 0:
            dirs += [os.path.join(home, ".config/crush/skills", name),
                     os.path.join(home, ".claude/skills", name)]
        for d in dirs:
            os.makedirs(d)
            with open(os.path.join(d, "SKILL.md"), "w") as f:
                f.write(text)
    return home, cfg, stubs


def start_server(binary, home, cfg, stubs):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=cfg, PATH=stubs + ":" + env.get("PATH", "/usr/bin:/bin"))
    proc = subprocess.Popen([binary, "--no-open", "--port=0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=home)
    deadline = time.time() + 120
    log = b""
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        log += line
        m = re.search(rb"Listening on \S*:(\d+)", line)
        if m:
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("server did not start:\n" + log.decode(errors="replace"))


def main():
    binary, requests, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    root = tempfile.mkdtemp(prefix="orvex-bench-skills-")
    proc = None
    try:
        home, cfg, stubs = make_home(root, count)
        time.sleep(3)  # files written in the last seconds are parsed on every request
        proc, port = start_server(binary, home, cfg, stubs)
        conn = http.client.HTTPConnection("127.0.0.1", port)
        size = 0
        times = []
        for i in range(requests + 20):
            t0 = time.perf_counter()
            conn.request("GET", "/api/skills")
            resp = conn.getresponse()
            data = resp.read()
            dt = time.perf_counter() - t0
            if resp.status != 200 or b'"count":%d' % count not in data:
                raise RuntimeError("unexpected answer %d: %r" % (resp.status, data[:200]))
            size = len(data)
            if i >= 20:  # warm-up
                times.append(dt * 1000.0)
        times.sort()
        print("GET /api/skills, %d skills (%d deployed), answer %.0f KiB, %d requests"
              % (count, (count + 1) // 2, size / 1024.0, len(times)))
        print("median %.2f ms  p90 %.2f ms  min %.2f ms  max %.2f ms"
              % (statistics.median(times), times[int(len(times) * 0.9)], times[0], times[-1]))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

"""GET /api/skills against a store of N skills: latency of sequential requests on one
keep-alive connection, after a warm-up. Prints median, p90, min and max in ms."""
import http.client
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from orvex_server import start_server, stop_server, write_stubs  # noqa: E402


def make_home(root, count):
    home = os.path.join(root, "home")
    cfg = os.path.join(root, "config")
    stubs = os.path.join(root, "stubs")
    for d in (home, cfg, stubs):
        os.makedirs(d)
    write_stubs(stubs)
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
            stop_server(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

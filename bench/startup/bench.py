"""Start-up time of the desktop server: launch to "Listening on" and launch to the first
/api/system answer, each run with a fresh HOME, binaries interleaved round by round."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def one_run(binary):
    home = tempfile.mkdtemp(prefix="orvex-bench-startup-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, "--no-open", "--port=0"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        listening = None
        for line in proc.stderr:
            m = re.search(r"Listening on (http://\S+)", line)
            if m:
                listening = time.perf_counter() - t0
                url = m.group(1)
                break
        if listening is None:
            raise RuntimeError("no 'Listening on' from " + binary)
        with urllib.request.urlopen(url + "/api/system", timeout=120) as r:
            r.read()
        tools = time.perf_counter() - t0
        return listening, tools
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    rounds = int(sys.argv[1])
    binaries = sys.argv[2:]
    results = {b: ([], []) for b in binaries}
    for _ in range(rounds):
        for b in binaries:
            listening, tools = one_run(b)
            results[b][0].append(listening)
            results[b][1].append(tools)
    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}, {os.cpu_count()} cores, {rounds} rounds")
    for b in binaries:
        l, t = results[b]
        print(f"{b}\n  launch -> Listening on: median {statistics.median(l) * 1000:7.1f} ms "
              f"(min {min(l) * 1000:.1f}, max {max(l) * 1000:.1f})\n"
              f"  launch -> /api/system:  median {statistics.median(t) * 1000:7.1f} ms "
              f"(min {min(t) * 1000:.1f}, max {max(t) * 1000:.1f})")


if __name__ == "__main__":
    main()

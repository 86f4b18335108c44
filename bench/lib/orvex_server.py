"""Starting and stopping the real binary for the benchmark drivers."""

import os
import re
import signal
import subprocess
import threading
import time


def write_stubs(stubs):
    """A starship stub in stubs (start-up installs starship when it is missing from PATH)."""
    os.makedirs(stubs, exist_ok=True)
    stub = os.path.join(stubs, "starship")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\necho 'starship 1.20.0'\n")
    os.chmod(stub, 0o755)


def start_server(binary, home, cfg, stubs, timeout=120):
    """Starts `binary --no-open --port=0` with HOME=home, XDG_CONFIG_HOME=cfg and stubs first
    on PATH; returns (process, port) once it prints "Listening on"."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=cfg, PATH=stubs + ":" + env.get("PATH", "/usr/bin:/bin"))
    proc = subprocess.Popen([binary, "--no-open", "--port=0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=home)
    deadline = time.time() + timeout
    log = b""
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        log += line
        m = re.search(rb"Listening on \S*:(\d+)", line)
        if m:
            # Keep draining the log so that the process never blocks on a full pipe.
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("server did not start:\n" + log.decode(errors="replace"))


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

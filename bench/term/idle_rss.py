#!/usr/bin/python3
"""Server memory per open idle terminal: opens COUNT terminals on /api/ws/terminal, waits
for each shell's prompt, lets them settle, and reports the growth of the server's resident
set per terminal; then closes them and reports what is left.

usage: idle_rss.py --url ws://127.0.0.1:PORT/api/ws/terminal --pid PID [--count 20]
"""
import argparse
import asyncio
import json
import re
import sys

import websockets

ESCAPES = re.compile(rb"\x1b\[[0-9;?<=>]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\r")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


async def open_terminal(url, origin, prompt, timeout):
    ws = await websockets.connect(url, origin=origin, compression=None, ping_interval=None,
                                  max_size=1 << 24, close_timeout=2)
    await ws.send(json.dumps({"type": "shell", "data": ""}))
    await ws.send(json.dumps({"type": "resize", "rows": 24, "cols": 80}))
    seen = b""

    async def until_prompt():
        nonlocal seen
        while not prompt.search(ESCAPES.sub(b"", seen[-256:])):
            msg = json.loads(await ws.recv())
            if msg.get("type") == "error":
                raise RuntimeError("server error: %s" % msg.get("data"))
            seen += msg.get("data", "").encode("utf-8", "surrogatepass")
    await asyncio.wait_for(until_prompt(), timeout)
    return ws


async def main_async(args):
    origin = "http://" + args.url.split("//", 1)[1].split("/", 1)[0]
    prompt = re.compile(args.prompt_regex.encode())
    # One terminal opened and closed first, so that what is allocated once per process is
    # not counted per terminal.
    ws = await open_terminal(args.url, origin, prompt, args.timeout)
    await ws.close()
    await asyncio.sleep(args.settle)
    base, base_threads = rss_kib(args.pid), threads(args.pid)
    socks = []
    for _ in range(args.count):
        socks.append(await open_terminal(args.url, origin, prompt, args.timeout))
    await asyncio.sleep(args.settle)
    full, full_threads = rss_kib(args.pid), threads(args.pid)
    for ws in socks:
        await ws.close()
    await asyncio.sleep(args.settle)
    after = rss_kib(args.pid)
    per = (full - base) / args.count
    res = {"count": args.count, "rss_kib_before": base, "rss_kib_open": full,
           "rss_kib_after_close": after, "rss_kib_per_terminal": per,
           "threads_per_terminal": (full_threads - base_threads) / args.count}
    print("idle terminals         : %d open: RSS %d -> %d KiB, %.0f KiB per terminal, "
          "%.1f threads per terminal; %d KiB after closing them" % (
              args.count, base, full, per, res["threads_per_terminal"], after))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--settle", type=float, default=1.0, help="s to wait before measuring")
    ap.add_argument("--prompt-regex", default=r"[$#%>] $")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--json")
    args = ap.parse_args()
    try:
        asyncio.run(main_async(args))
    except (OSError, RuntimeError, asyncio.TimeoutError) as e:
        sys.exit("idle_rss: %s" % (e or type(e).__name__))


if __name__ == "__main__":
    main()

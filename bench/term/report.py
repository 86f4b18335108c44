#!/usr/bin/python3
"""The terminal benchmark's figures against its goals, from the termbench JSON results of
run.sh (pty-N.json, orvex-N.json, floor-N.json) and, when given, idle_rss.py's JSON.

usage: report.py RESULTS_DIR [IDLE_RSS_JSON]"""
import glob
import json
import os
import re
import statistics
import sys
from collections import defaultdict

THROUGHPUT_GOAL = 0.85  # orvex / pty, at least
ECHO_GOAL = 1.6         # orvex / pty, median and p99, at most
IDLE_GOAL_KIB = 1024    # per idle terminal, less than


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))]


def load(d):
    runs = defaultdict(dict)  # protocol -> round -> result
    for path in glob.glob(os.path.join(d, "*-*.json")):
        m = re.fullmatch(r"(\w+)-(\d+)\.json", os.path.basename(path))
        if m:
            with open(path) as f:
                runs[m.group(1)][int(m.group(2))] = json.load(f)
    return runs


def samples(runs, proto, a, b):
    return [x for r in runs.get(proto, {}).values() if a in r for x in r[a][b]["samples"]]


def mark(ok):
    return "met" if ok else "NOT met"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    d = sys.argv[1]
    runs = load(d)
    if not runs.get("pty") or not runs.get("orvex"):
        sys.exit("report: no pty and orvex results in %s" % d)

    print("%-22s %10s %10s %10s %9s %9s" % ("", "pty", "orvex", "floor", "orvex/pty",
                                            "floor/pty"))
    # Throughput: pooled medians, and the median of each round's own ratio.
    tp = {p: samples(runs, p, "throughput", "mb_per_s") for p in ("pty", "orvex")}
    per_round = [statistics.median(runs["orvex"][i]["throughput"]["mb_per_s"]["samples"]) /
                 statistics.median(runs["pty"][i]["throughput"]["mb_per_s"]["samples"])
                 for i in sorted(set(runs["pty"]) & set(runs["orvex"]))
                 if "throughput" in runs["pty"][i] and "throughput" in runs["orvex"][i]]
    tp_ratio = statistics.median(tp["orvex"]) / statistics.median(tp["pty"])
    print("%-22s %10.1f %10.1f %10s %9.2f %9s   MB/s median (n=%d, %d)" % (
        "throughput", statistics.median(tp["pty"]), statistics.median(tp["orvex"]), "",
        tp_ratio, "", len(tp["pty"]), len(tp["orvex"])))
    if per_round:
        print("%-22s %10s %10s %10s %9.2f %9s   median of %d rounds (min %.2f, max %.2f)" % (
            "throughput per round", "", "", "", statistics.median(per_round), "",
            len(per_round), min(per_round), max(per_round)))
    goals = [("throughput >= %.2fx pty" % THROUGHPUT_GOAL, tp_ratio >= THROUGHPUT_GOAL)]

    for mode in ("readline", "cat"):
        lat = {p: samples(runs, p, "echo_" + mode, "latency_s") for p in ("pty", "orvex", "floor")}
        for label, f in (("median", statistics.median), ("p99", lambda xs: pct(xs, 0.99))):
            v = {p: f(xs) * 1e3 if xs else None for p, xs in lat.items()}
            r = v["orvex"] / v["pty"]
            fr = v["floor"] / v["pty"] if v["floor"] else None
            print("%-22s %10.3f %10.3f %10s %9.2f %9s   ms (n=%d, %d, %d)" % (
                "echo %s %s" % (mode, label), v["pty"], v["orvex"],
                "%.3f" % v["floor"] if v["floor"] else "-", r,
                "%.2f" % fr if fr else "-", len(lat["pty"]), len(lat["orvex"]),
                len(lat["floor"])))
            goals.append(("echo %s %s <= %.1fx pty" % (mode, label, ECHO_GOAL), r <= ECHO_GOAL))

    # Memory: the server's resident set while a session streams, against the same session idle.
    growth = [max(r["throughput"]["server_peak_rss_kb"]) - r["server_rss_kb_session_idle"]
              for r in runs["orvex"].values()
              if "throughput" in r and "server_rss_kb_session_idle" in r]
    idle = [r["server_rss_kb_session_idle"] for r in runs["orvex"].values()
            if "server_rss_kb_session_idle" in r]
    if growth:
        print("server RSS during throughput: session idle %d..%d KiB, growth at peak %d..%d KiB "
              "(median %d)" % (min(idle), max(idle), min(growth), max(growth),
                               statistics.median(growth)))
        goals.append(("RSS flat during throughput (peak growth < 1024 KiB)",
                      max(growth) < 1024))
    if len(sys.argv) == 3:
        with open(sys.argv[2]) as f:
            ir = json.load(f)
        print("idle terminals: %d open, %.0f KiB and %.1f threads per terminal "
              "(RSS %d -> %d KiB, %d after closing)" % (
                  ir["count"], ir["rss_kib_per_terminal"], ir["threads_per_terminal"],
                  ir["rss_kib_before"], ir["rss_kib_open"], ir["rss_kib_after_close"]))
        goals.append(("RSS per idle terminal < %d KiB" % IDLE_GOAL_KIB,
                      ir["rss_kib_per_terminal"] < IDLE_GOAL_KIB))
    print()
    for text, ok in goals:
        print("%-52s %s" % (text, mark(ok)))


if __name__ == "__main__":
    main()

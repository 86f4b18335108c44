"""orvex version / --help against /usr/bin/true, and orvex scan against the slowest of the
commands the scan itself runs, measured by hyperfine in interleaved rounds.

Every round runs each group once through hyperfine (a handful of runs each) with the
commands in a new order; the figure of a command is the median of its round medians.
Goals: version and --help at most 5 ms; scan at most 1.2x its slowest command."""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
ROUNDS = int(sys.argv[2])

# The scanner's tool and runtime rows (src/scanner/scanner.cpp), as commands.
SCANNED = [
    ["crush", "version", "--short"], ["claude", "--version"], ["git", "--version"],
    ["node", "--version"], ["npm", "--version"], ["pnpm", "--version"],
    ["python3", "--version"], ["pip3", "--version"], ["uv", "--version"], ["go", "version"],
    ["docker", "--version"], ["gh", "--version"], ["starship", "--version"],
    ["npx", "--version"], ["rustc", "--version"], ["java", "--version"], ["ruby", "--version"],
    ["php", "--version"], ["dotnet", "--version"], ["git", "config", "--global", "user.name"],
]


def quote(argv):
    return " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)


def hyperfine(commands, runs, warmup):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "-i", "--warmup", str(warmup), "--runs", str(runs),
                        "--export-json", out.name, *commands],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(open(out.name))
    return {r["command"]: r["median"] for r in data["results"]}


def rounds(commands, runs, warmup):
    seen = {c: [] for c in commands}
    for _ in range(ROUNDS):
        order = commands[:]
        random.shuffle(order)
        for c, m in hyperfine(order, runs, warmup).items():
            seen[c].append(m)
    return {c: statistics.median(v) for c, v in seen.items()}


def main():
    home = tempfile.mkdtemp(prefix="orvex-bench-cli-")
    os.environ["HOME"] = home
    os.environ["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    try:
        start = [quote([BIN, "version"]), quote([BIN, "--help"]), "/usr/bin/true"]
        s = rounds(start, runs=100, warmup=20)
        print("## start-up (median ms)")
        for c in start:
            print(f"{c:60s} {s[c] * 1000:8.2f}")

        present = [a for a in SCANNED if shutil.which(a[0])]
        scan = quote([BIN, "scan"])
        cmds = [quote([shutil.which(a[0])] + a[1:]) for a in present]
        r = rounds([scan] + cmds, runs=5, warmup=1)
        slowest = max(cmds, key=lambda c: r[c])
        print("\n## scan (median ms)")
        for c in sorted(cmds, key=lambda c: -r[c]):
            print(f"{c:60s} {r[c] * 1000:8.1f}")
        print(f"{scan:60s} {r[scan] * 1000:8.1f}")
        print(f"\nscan / slowest command ({slowest}): {r[scan] / r[slowest]:.2f}")
        print(f"load average: {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")
    finally:
        shutil.rmtree(home, ignore_errors=True)


main()

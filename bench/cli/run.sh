#!/usr/bin/env bash
# Start-up of the command line and the scan against the commands it runs, with hyperfine
# (apt-get install -y hyperfine).
# Usage: bench/cli/run.sh [rounds]      BIN=<binary> (default build/src/orvex)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="${BIN:-$root/build/src/orvex}"
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
exec python3 "$root/bench/cli/bench.py" "$BIN" "${1:-5}"

#!/usr/bin/env bash
# The Dashboard's routes with 300 extra processes running: latency of /api/system/metrics and
# /api/running-processes, and the server's CPU while polled as the Dashboard polls.
# Usage: bench/dashboard/run.sh [requests] [poll seconds]   (Release build into build-bench-dashboard)
#    or: BIN=<orvex binary> bench/dashboard/run.sh [requests] [poll seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${BIN:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench-dashboard" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVEX_WEB=OFF >/dev/null
  ninja -C "$root/build-bench-dashboard" orvex >/dev/null
  BIN="$root/build-bench-dashboard/src/orvex"
fi
exec python3 "$root/bench/dashboard/bench.py" "$BIN" "$@"

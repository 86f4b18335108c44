#!/usr/bin/env bash
# Latency of GET /api/mcp and GET /api/mcp/status with the default registry.
# Usage: bench/mcp/run.sh [requests]          (builds Release into build-bench-mcp)
#    or: BIN=<orvex binary> bench/mcp/run.sh [requests]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${BIN:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench-mcp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVEX_WEB=OFF >/dev/null
  ninja -C "$root/build-bench-mcp" orvex >/dev/null
  BIN="$root/build-bench-mcp/src/orvex"
fi
exec python3 "$root/bench/mcp/bench.py" "$BIN" "$@"

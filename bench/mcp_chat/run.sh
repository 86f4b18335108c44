#!/usr/bin/env bash
# Warm MCP call overhead of the assistants' client and the cold start of a server.
# Usage: bench/mcp_chat/run.sh [calls]       (builds Release into build-bench-mcpchat)
#    or: BIN=<orvex binary> bench/mcp_chat/run.sh [calls]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${BIN:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench-mcpchat" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVEX_WEB=OFF >/dev/null
  ninja -C "$root/build-bench-mcpchat" -j6 orvex >/dev/null
  BIN="$root/build-bench-mcpchat/src/orvex"
fi
exec python3 "$root/bench/mcp_chat/bench.py" "$BIN" "$@"

#!/usr/bin/env bash
# GET /api/skills with 500 skills in the store (half of them deployed to both agents).
# Usage: bench/skills/run.sh [requests] [skills]     (default 300 requests, 500 skills)
#   ORVEX=<binary>   the server to measure; default: a Release build in BUILD, made here
#   BUILD=<dir>      build directory (default build-bench-skills)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench-skills}
if [ -z "${ORVEX:-}" ]; then
  log=$(mktemp)
  if ! { cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_WEB=OFF \
    -DORVEX_TESTS=OFF && ninja -C "$build" -j2 orvex; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  ORVEX=$build/src/orvex
fi
exec python3 "$here/bench.py" "$ORVEX" "${1:-300}" "${2:-500}"

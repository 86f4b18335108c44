#!/usr/bin/env bash
# Soak: wrk -c1000 on /api/info, terminal open/close cycles and chat turns against one
# server process, then a check that it came back to idle (see soak.py).
# Usage: bench/soak/run.sh [seconds] [terminal-cycles] [chat-turns]   (default 60 100 1000)
#   ORVEX=<binary>   the server to soak; default: a Release build in BUILD, made here
#   BUILD=<dir>      build directory (default build-bench-soak)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench-soak}
if ! command -v wrk >/dev/null || ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  echo "needs wrk and python3-websockets: apt-get install -y wrk python3-websockets" >&2
  exit 1
fi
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
echo "machine: $(nproc) CPU, load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/soak.py" "$ORVEX" "${1:-60}" "${2:-100}" "${3:-1000}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

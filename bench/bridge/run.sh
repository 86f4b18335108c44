#!/usr/bin/env bash
# The browser test bridge against scripted pages: the browser_test eval round trip through
# the server, 16 pages flooding their console, and a page that abuses every cap.
# Usage: bench/bridge/run.sh
#   ORVEX=<binary>   the server to measure; default: build-bench-bridge/src/orvex, built here
#   BUILD=<dir>      build directory (default build-bench-bridge)
#   SECS=<n>         length of the flood (default 10)
#   MODES=<list>     parts to run, comma-separated (default "rtt 200,flood $SECS,abuse")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench-bridge}
secs=${SECS:-10}

if [ -z "${ORVEX:-}" ]; then
  log=$(mktemp)
  if ! { cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_WEB=OFF &&
    ninja -C "$build" -j6 orvex; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  ORVEX=$build/src/orvex
fi
client=$build/bench/bridge_bench
if [ ! -x "$client" ] || [ "$here/bridge_bench.cpp" -nt "$client" ]; then
  mkdir -p "$(dirname "$client")"
  g++ -std=c++20 -O2 "$here/bridge_bench.cpp" -o "$client" -lpthread
fi

work=$(mktemp -d /tmp/orvex-bench-bridge.XXXXXX)
mkdir -p "$work/home" "$work/config" "$work/bin"
printf '#!/bin/sh\necho "starship 1.20.0"\n' >"$work/bin/starship"
chmod +x "$work/bin/starship"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# One fresh server per part, so that each part's memory and CPU figures are its own.
start() {
  HOME=$work/home XDG_CONFIG_HOME=$work/config PATH=$work/bin:$PATH \
    "$ORVEX" --no-open --port=0 </dev/null >/dev/null 2>"$work/log" &
  pid=$!
  for _ in $(seq 200); do
    port=$(sed -n 's/.*Listening on [^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/log" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  cat "$work/log" >&2
  exit 1
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

echo "machine $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
modes=("rtt 200" "flood $secs" "abuse")
if [ -n "${MODES:-}" ]; then IFS=, read -r -a modes <<<"$MODES"; fi
for mode in "${modes[@]}"; do
  start
  # The start-up scan runs in the background: let it end before measuring.
  sleep 3
  echo "# $mode"
  "$client" "$port" "$pid" $mode
  stop
done

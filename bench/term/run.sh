#!/usr/bin/env bash
# The terminal WebSocket against the raw pseudo-terminal, with termbench: output throughput,
# keystroke echo latency, the server's memory while streaming and per idle terminal.
# Usage: bench/term/run.sh [rounds]   (default 5)
#   ORVEX=<binary>      the server to measure; default: build-bench-term/src/orvex, built here
#   BUILD=<dir>         build directory (default build-bench-term)
#   TERMBENCH=<dir>     the termbench client (default /work/shared/bench/termbench)
#   FLOOR=0             skip the do-nothing echo server (the client's own latency floor)
#   IDLE=<n>            idle terminals to open for the memory figure (default 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench-term}
termbench=${TERMBENCH:-/work/shared/bench/termbench}
rounds=${1:-5}
py=/usr/bin/python3

if ! $py -c 'import websockets' 2>/dev/null; then
  echo "python3-websockets is missing: apt-get install -y python3-websockets" >&2
  exit 1
fi
if [ -z "${ORVEX:-}" ]; then
  log=$(mktemp)
  if ! { cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_WEB=OFF &&
    ninja -C "$build" -j2 orvex; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  ORVEX=$build/src/orvex
fi
floor_bin=
if [ "${FLOOR:-1}" != 0 ]; then
  floor_bin=$build/bench/echo_floor
  if [ ! -x "$floor_bin" ] || [ "$here/echo_floor.cpp" -nt "$floor_bin" ]; then
    mkdir -p "$(dirname "$floor_bin")"
    g++ -std=c++20 -O2 "$here/echo_floor.cpp" -o "$floor_bin" -lpthread
  fi
fi

work=$(mktemp -d /tmp/orvex-bench-term.XXXXXX)
results=$work/results
mkdir -p "$results" "$work/config" "$work/bin"
# The server's start-up may write into its home (host scan): give it a copy of benchhome.
cp -a "$termbench/benchhome" "$work/home"
chmod -R u+w "$work/home"
# Start-up must not try to install the prompt tool.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/starship"
chmod +x "$work/bin/starship"
export HOME=$work/home SHELL=/bin/bash XDG_CONFIG_HOME=$work/config PATH=$work/bin:$PATH

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work/home" "$work/config"
}
trap cleanup EXIT

# The files are made before the processes start: the loops below may read them first.
: >"$work/orvex.log"
: >"$work/floor.port"
"$ORVEX" --no-open --port=0 2>"$work/orvex.log" &
server=$!
pids+=("$server")
port=
for _ in $(seq 300); do
  port=$(sed -n 's/.*Listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/orvex.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/orvex.log" >&2; exit 1; }
  sleep 0.2
done
[ -n "$port" ] || { echo "orvex did not start listening" >&2; exit 1; }
url=ws://127.0.0.1:$port/api/ws/terminal
fport=
if [ -n "$floor_bin" ]; then
  "$floor_bin" 0 >"$work/floor.port" &
  pids+=("$!")
  for _ in $(seq 50); do
    fport=$(cat "$work/floor.port")
    [ -n "$fport" ] && break
    sleep 0.1
  done
fi

echo "orvex: $ORVEX (pid $server, port $port); results in $results"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1); load: $(cut -d' ' -f1-3 /proc/loadavg)"
tb() { (cd "$termbench" && $py termbench.py "$@"); }
run_pty() { tb --protocol pty --json "$results/pty-$1.json" >"$results/pty-$1.txt"; }
run_orvex() {
  tb --protocol orvex --url "$url" --origin auto --server-pid "$server" \
    --json "$results/orvex-$1.json" >"$results/orvex-$1.txt"
}
for i in $(seq "$rounds"); do
  # Alternate which goes first, so that neither always meets the machine in the same state.
  if [ $((i % 2)) = 1 ]; then run_pty "$i"; run_orvex "$i"; else run_orvex "$i"; run_pty "$i"; fi
  if [ -n "$fport" ]; then
    tb --protocol orvex --url "ws://127.0.0.1:$fport/" --tests echo \
      --json "$results/floor-$i.json" >"$results/floor-$i.txt"
  fi
  echo "round $i/$rounds done (load $(cut -d' ' -f1 /proc/loadavg))"
done
$py "$here/idle_rss.py" --url "$url" --pid "$server" --count "${IDLE:-20}" \
  --json "$work/idle-rss.json"
echo
$py "$termbench/summarize.py" "$results" --ref pty
echo
$py "$here/report.py" "$results" "$work/idle-rss.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

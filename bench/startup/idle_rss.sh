#!/usr/bin/env bash
# Resident memory of an idle server: started with a fresh HOME (a starship stub first on
# PATH), measured once the host scan is done, then with one idle terminal open.
# usage: bench/startup/idle_rss.sh [orvex binary] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../../build-bench/src/orvex}"
rounds="${2:-5}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "starship 1.20.0"\n' > "$work/bin/starship"
chmod +x "$work/bin/starship"
for i in $(seq "$rounds"); do
  home="$work/home$i"
  mkdir -p "$home/.config"
  HOME=$home XDG_CONFIG_HOME=$home/.config PATH="$work/bin:$PATH" \
    "$bin" --no-open --port=0 > "$home/log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q "Listening on" "$home/log" && break; sleep 0.1; done
  port=$(grep -o '127.0.0.1:[0-9]*' "$home/log" | head -1)
  # /api/system waits for the start-up scan.
  curl -s -o /dev/null "http://$port/api/system"
  sleep 2
  idle=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
  one=$(/usr/bin/python3 "$here/../term/idle_rss.py" --url "ws://$port/api/ws/terminal" --pid "$pid" \
    --count 1 --json "$home/one.json" >/dev/null && python3 -c \
    "import json,sys; print(json.load(open(sys.argv[1]))['rss_kib_open'])" "$home/one.json")
  echo "round $i: idle $idle KiB, one idle terminal $one KiB"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

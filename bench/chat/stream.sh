#!/usr/bin/env bash
# The streamed chat turn against a provider that drips its answer: delay of the first content
# event and of every delta, and memory per open stream. See stream.py.
# Usage: bench/chat/stream.sh [turns] [open-streams]
#   ORVEX=<binary> uses that binary; otherwise a Release build goes into BUILD
#   (default build-bench-chat).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ -n "${ORVEX:-}" ]; then
  binary=$ORVEX
else
  build=${BUILD:-$repo/build-bench-chat}
  cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DORVEX_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 orvex >/dev/null
  binary=$build/src/orvex
fi
echo "machine: $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/stream.py" "$binary" "${1:-20}" "${2:-50}"

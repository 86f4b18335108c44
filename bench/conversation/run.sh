#!/usr/bin/env bash
# Long conversations: a turn, the history (whole and a page), the find and the server's
# memory for stored conversations of growing length.
# Usage: bench/conversation/run.sh [--sizes 10,1000,10000,50000] [--turns N] [--reads N]
#   ORVEX=<binary> uses that binary; otherwise a Release build goes into BUILD
#   (default build-bench-conversation).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ -n "${ORVEX:-}" ]; then
  binary=$ORVEX
else
  build=${BUILD:-$repo/build-bench-conversation}
  cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DORVEX_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 orvex >/dev/null
  binary=$build/src/orvex
fi

echo "machine: $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/bench.py" "$binary" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

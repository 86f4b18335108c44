#!/usr/bin/env bash
# Saved conversations at scale: the archive list, a search across everything and archiving
# the current conversation, each beside a peer in the same rounds (see bench.py).
# Usage: bench/archive/run.sh [rounds]
#   ORVEX=<binary> uses that binary; otherwise a Release build goes into BUILD
#   (default build-bench-archive).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rounds=${1:-15}

if [ -n "${ORVEX:-}" ]; then
  binary=$ORVEX
else
  build=${BUILD:-$repo/build-bench-archive}
  cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DORVEX_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j2 orvex >/dev/null
  binary=$build/src/orvex
fi

echo "machine: $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/bench.py" "$binary" "$rounds"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

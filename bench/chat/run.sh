#!/usr/bin/env bash
# POST /api/chat with a stored conversation just under the summarisation threshold: time from
# the request to the first byte sent to the provider (a fake run by the driver), and the
# round trip of GET /api/info as a baseline.
# Usage: bench/chat/run.sh [rounds] [requests-per-round]
#   ORVEX=<binary> uses that binary; otherwise a Release build goes into BUILD
#   (default build-bench-chat).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rounds=${1:-5}
per_round=${2:-20}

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
/usr/bin/python3 "$here/bench.py" "$binary" "$rounds" "$per_round"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# GET /api/info requests per second, orvex against Go's net/http serving the same answer,
# with wrk -t2 -c100 in interleaved rounds; then wrk -c1000 against each for errors, memory
# and threads.
# Usage: bench/http/run.sh [rounds] [seconds]     (default 7 rounds of 10 s)
#   ORVEX=<binary>        the server to measure; default: a Release build in BUILD, made here
#   BUILD=<dir>           build directory (default build-bench-http)
#   GO_INFO_SERVER=<dir>  the peer's sources (default /work/shared/bench/go-info-server),
#                         built with Debian's golang-go
#   BEFORE=<binary>       an earlier orvex to measure in the same rounds ("before")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench-http}
go_src=${GO_INFO_SERVER:-/work/shared/bench/go-info-server}
rounds=${1:-7}
seconds=${2:-10}

for tool in wrk go; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is missing: apt-get install -y wrk golang-go" >&2
    exit 1
  fi
done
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
# The peer has no dependencies outside the standard library: build it offline.
mkdir -p "$build/go"
go_bin=$build/go/go-info-server
(cd "$go_src" && GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$build/go/cache" go build -o "$go_bin" .)

echo "machine: $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); wrk $(wrk -v 2>&1 | head -1 | cut -d' ' -f2)," \
  "$(go version | cut -d' ' -f3)"
/usr/bin/python3 "$here/bench.py" "$ORVEX" "$go_bin" "$rounds" "$seconds" ${BEFORE:+"$BEFORE"}
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

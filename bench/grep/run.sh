#!/usr/bin/env bash
# grep_content against GNU grep and ripgrep over a copy of /usr/include, at 1, 2, 4, 8 and all
# cores, through the tool driver and through POST /api/tool/call; list_files and search_files
# on directories of growing size.
# Usage: bench/grep/run.sh [rounds]   (BUILD=<cmake build dir>, default build-bench;
#        CORES=1,2,4 to choose the core counts; BIN=<orvex binary> skips building the server)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench}
corpus=${CORPUS:-/tmp/orvex-bench-include}
rounds=${1:-7}

cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
if [[ -z "${BIN:-}" ]]; then
  ninja -C "$build" -j6 orvex >/dev/null
  BIN=$build/src/orvex
else
  ninja -C "$build" -j6 orvex_agent orvex_base >/dev/null
fi
driver=$build/bench/tool_driver
mkdir -p "$(dirname "$driver")"
# Each module's library sits in its own directory; the group spares a link order.
g++ -std=c++20 -O2 -I"$repo/src" "$here/tool_driver.cpp" \
  -Wl,--start-group "$build"/src/*/liborvex_*.a -Wl,--end-group \
  -lre2 -lfmt -lyaml-cpp -lcurl -lssl -lcrypto -lz -lpthread -o "$driver"

if [ ! -d "$corpus" ]; then
  cp -a /usr/include "$corpus"
fi
echo "corpus: $corpus ($(find "$corpus" -type f | wc -l) files, $(du -sh "$corpus" | cut -f1))"
python3 "$here/bench.py" "$driver" "$corpus" "$rounds" --server "$BIN" ${CORES:+--cores "$CORES"}
python3 "$here/dirs.py" "$driver"

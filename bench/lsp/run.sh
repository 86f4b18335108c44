#!/usr/bin/env bash
# Project language detection over a copy of this repository with web/node_modules, and over
# generated trees of 200,000 files (flat, and spread over nested folders): median time per
# call, and the peak memory of a whole run.
# Usage: bench/lsp/run.sh [rounds]   (BUILD=<cmake build dir>, default build-bench;
# NODE_MODULES=<a console node_modules to copy>, default web/node_modules, else npm ci)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench}
work=${WORK:-/tmp/orvex-bench-lsp}
rounds=${1:-101}

cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 orvex_lsp orvex_base >/dev/null
driver=$build/bench/detect_driver
mkdir -p "$(dirname "$driver")"
g++ -std=c++20 -O2 -I"$repo/src" "$here/detect_driver.cpp" \
  -Wl,--start-group "$build"/src/*/liborvex_*.a -Wl,--end-group \
  -lre2 -lfmt -lyaml-cpp -lcurl -lssl -lcrypto -lz -lpthread -o "$driver"

mkdir -p "$work"
copy=$work/repo
if [ ! -d "$copy" ]; then
  mkdir -p "$copy"
  git -C "$repo" ls-files -z | (cd "$repo" && xargs -0 cp --parents -t "$copy")
  nm=${NODE_MODULES:-$repo/web/node_modules}
  if [ -d "$nm" ]; then
    cp -a "$nm" "$copy/web/node_modules"
  else
    (cd "$copy/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
flat=$work/flat200k
if [ ! -d "$flat" ]; then
  mkdir -p "$flat"
  (cd "$flat" && seq 0 199999 | sed 's/$/.txt/' | xargs touch && touch go.mod)
fi
nested=$work/nested200k
if [ ! -d "$nested" ]; then
  mkdir -p "$nested"
  (cd "$nested" && for d in $(seq 0 199); do mkdir -p "d$d/sub"; done &&
    for d in $(seq 0 199); do (cd "d$d/sub" && seq 0 999 | sed 's/$/.py/' | xargs touch); done &&
    touch package.json)
fi

report() {  # name dir
  local name=$1 dir=$2 files
  files=$(find "$dir" -type f | wc -l)
  "$driver" "$dir" "$rounds" > "$work/$name.times"
  local langs
  langs=$(grep '^languages' "$work/$name.times" | cut -d' ' -f2)
  grep -v '^languages' "$work/$name.times" | sort -n | awk -v n="$name" -v f="$files" -v l="$langs" \
    '{a[NR]=$1} END {printf "%-10s %8d files  median %7.1f us  min %7.1f us  max %8.1f us  languages %s\n",
      n, f, a[int((NR+1)/2)], a[1], a[NR], l}'
  /usr/bin/time -f "%M" -o "$work/$name.rss" "$driver" "$dir" "$rounds" >/dev/null
  printf '%-10s peak RSS %s KiB over %s calls\n' "$name" "$(cat "$work/$name.rss")" "$rounds"
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
report repo "$copy"
report flat200k "$flat"
report nested200k "$nested"

#!/usr/bin/env bash
# The policy check of a terminal call: a 1 kB command against 1,000 rules.
# Usage: bench/permissions/run.sh [rounds] [calls]   (BUILD=<cmake build dir>, default
#        build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD:-$repo/build-bench}
cmake -S "$repo" -B "$build" -G Ninja -DORVEX_WEB=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j6 orvex_permissions >/dev/null
out=$build/bench/policy_bench
mkdir -p "$(dirname "$out")"
g++ -std=c++20 -O2 -I"$repo/src" "$here/policy_bench.cpp" \
  "$build/src/permissions/liborvex_permissions.a" "$build/src/base/liborvex_base.a" \
  -lre2 -lfmt -lyaml-cpp -lpthread -o "$out"
"$out" "$@"

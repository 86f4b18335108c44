#!/usr/bin/env bash
# /api/info throughput with and without the access gate, in interleaved rounds of wrk.
# Usage: BASE=<git revision without the gate> bench/access/run.sh [rounds] [seconds]
#    or: BEFORE=<binary> AFTER=<binary> bench/access/run.sh [rounds] [seconds]
# Builds in Release (-DORVEX_WEB=OFF): the working tree into build-bench-access and BASE
# into a temporary copy. Needs wrk (apt-get install wrk).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build() {  # build <source dir> <build dir>
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_WEB=OFF >/dev/null
  ninja -C "$2" orvex >/dev/null
}
if [[ -z "${AFTER:-}" ]]; then
  build "$root" "$root/build-bench-access"
  AFTER="$root/build-bench-access/src/orvex"
fi
if [[ -z "${BEFORE:-}" ]]; then
  : "${BASE:?set BASE to a git revision without the gate, or BEFORE to a binary}"
  base_src="${TMPDIR:-/tmp}/orvex-bench-access-base"
  rm -rf "$base_src" && mkdir -p "$base_src"
  git -C "$root" archive "$BASE" | tar -x -C "$base_src"
  build "$base_src" "$base_src/build"
  BEFORE="$base_src/build/src/orvex"
fi
exec python3 "$root/bench/access/bench.py" "$BEFORE" "$AFTER" "$@"

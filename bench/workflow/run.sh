#!/usr/bin/env bash
# Workflow store and run costs with 1,000 stored workflows of 20 steps each.
# Usage: bench/workflow/run.sh [rounds]          (builds Release into build-bench-workflow)
#    or: BIN=<orvex binary> bench/workflow/run.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ -z "${BIN:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench-workflow" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVEX_WEB=OFF >/dev/null
  ninja -C "$root/build-bench-workflow" orvex >/dev/null
  BIN="$root/build-bench-workflow/src/orvex"
fi
exec python3 "$root/bench/workflow/bench.py" "$BIN" "$@"

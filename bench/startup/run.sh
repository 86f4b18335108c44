#!/usr/bin/env bash
# Launch to "Listening on", and launch to the first /api/system answer (which waits for the
# host scan started at launch), over interleaved rounds.
# Usage: bench/startup/run.sh [rounds]
#    BIN=<binary> (default build/src/orvex), BEFORE=<binary> to compare with another build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="${BIN:-$root/build/src/orvex}"
args=("$BIN")
[[ -n "${BEFORE:-}" ]] && args=("$BEFORE" "$BIN")
exec python3 "$root/bench/startup/bench.py" "${1:-15}" "${args[@]}"

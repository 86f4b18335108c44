#!/usr/bin/env bash
# Configures and builds orvex. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
jobs="${ORVEX_JOBS:-$(nproc)}"
ninja -C "$dir" -j "$jobs"

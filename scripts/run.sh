#!/usr/bin/env bash
# Installs what is missing, builds orvex and starts it (extra arguments go to orvex).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" build
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/src/orvex" "$@"

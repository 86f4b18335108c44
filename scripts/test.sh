#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and end-to-end
# tests, the same unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, a minute of
# fuzzing for each parser of outside input, and the console's tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" test
"$root/scripts/test-servers.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" --timeout 300

echo "== sanitizer build"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON \
  -DORVEX_WEB=OFF
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)" --timeout 600 -LE e2e

echo "== fuzzing (clang build, 60 s per target)"
"$root/scripts/fuzz.sh" 60

echo "== console tests"
(cd "$root/web" && npm test)
echo "== console end-to-end tests"
(cd "$root/web" && ORVEX_BIN="$root/build/src/orvex" npm run test:e2e)
echo "All tests passed."

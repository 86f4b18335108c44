#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for N seconds (default
# 60) from its seed corpus in tests/fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [seconds] [target...]   (targets: all of them by default)
# New inputs that reach new code go to build-fuzz/corpus/<target>/ (the committed seeds stay
# as they are); an input that crashes a target is kept in build-fuzz/findings/<target>/ and
# the script fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
dir="${ORVEX_FUZZ_DIR:-$root/build-fuzz}"
cxx="${ORVEX_FUZZ_CXX:-clang++-14}"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(request config frame cleaners provider_answer provider_stream workflow ai_answer archive command_split)
fi

echo "== fuzz build ($cxx, $dir)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DORVEX_FUZZ=ON -DORVEX_TESTS=OFF -DORVEX_WEB=OFF >/dev/null
ninja -C "$dir" -j "${ORVEX_JOBS:-$(nproc)}" fuzzers

failed=()
for t in "${targets[@]}"; do
  work="$dir/corpus/$t"
  findings="$dir/findings/$t"
  log="$dir/fuzz-$t.log"
  mkdir -p "$work" "$findings"
  case "$t" in
    config) dict=yaml ;;
    cleaners) dict=cleaners ;;
    command_split) dict=shell ;;
    *) dict=json ;;
  esac
  echo "== fuzz $t (${seconds} s)"
  # -rss_limit_mb also bounds a single allocation; -max_len leaves room for nesting past the
  # depth limit.
  if "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=8192 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
      -dict="$root/tests/fuzz/dict/$dict.dict" \
      "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" | tr '\n' ' '
    echo
  else
    tail -n 60 "$log"
    echo "fuzz $t FAILED: inputs in $findings, log in $log"
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (in ./build-fuzz, or
# $OVRA_FUZZ_BUILD_DIR) and runs each for [seconds] (default 60), starting
# from its seed corpus in tests/fuzz/corpus/<target>. New inputs go to the
# build directory, never into the repository. A crash stops the run with the
# failing input saved under <build>/fuzz-artifacts/; turn it into a regular
# test before adding it to the seed corpus. Inputs are up to
# $OVRA_FUZZ_MAX_LEN bytes (default 65536): far past the JSON nesting limit
# and as large as the largest seeds, which libFuzzer would otherwise cut to
# its default of 4096.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
"$root/scripts/install-deps.sh" --fuzz
build="${OVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${OVRA_JOBS:-$(nproc)}"
max_len="${OVRA_FUZZ_MAX_LEN:-65536}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVRA_FUZZ=ON -DOVRA_BUILD_TESTS=OFF -DOVRA_BUILD_APP=OFF -DOVRA_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/fuzz-artifacts"
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  seeds="$root/tests/fuzz/corpus/$t"
  mkdir -p "$work" "$seeds"
  echo "== $t: ${seconds} s"
  log="$build/fuzz-artifacts/$t.log"
  if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$t: FAILED (input saved under $build/fuzz-artifacts/)" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
done
echo "fuzz: ${#targets[@]} targets clean"

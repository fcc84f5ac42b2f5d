#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh              normal build in ./build
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in ./build-asan
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
if [ "${1:-}" = "--sanitize" ]; then
  export OVRA_BUILD_DIR="${OVRA_BUILD_DIR:-$root/build-asan}"
  export OVRA_CMAKE_ARGS="-DOVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DOVRA_BUILD_BENCHMARKS=OFF"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
build="${OVRA_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${OVRA_TEST_JOBS:-2}" --timeout 300

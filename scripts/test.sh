#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh              normal build in ./build
#   scripts/test.sh --sanitize   AddressSanitizer + LeakSanitizer + UBSan build
#                                in ./build-asan
#   scripts/test.sh --tsan       ThreadSanitizer build in ./build-tsan: the
#                                libraries and their tests, without the window
#                                (WebKitGTK is not instrumented)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="${OVRA_TEST_JOBS:-2}"
case "${1:-}" in
  --sanitize)
    export OVRA_BUILD_DIR="${OVRA_BUILD_DIR:-$root/build-asan}"
    export OVRA_CMAKE_ARGS="-DOVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DOVRA_BUILD_BENCHMARKS=OFF"
    # Leaks are reported too (none is suppressed). UBSan suppresses only
    # reports caused by libraries we do not build; each entry says why.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp}"
    ;;
  --tsan)
    export OVRA_BUILD_DIR="${OVRA_BUILD_DIR:-$root/build-tsan}"
    export OVRA_CMAKE_ARGS="-DOVRA_TSAN=ON -DOVRA_BUILD_APP=OFF -DOVRA_BUILD_BENCHMARKS=OFF"
    # Only races inside libraries we do not build are suppressed; each entry
    # of the file says why.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}"
    # Instrumented tests are slow and the race detector needs the cores.
    jobs="${OVRA_TEST_JOBS:-1}"
    ;;
esac
build="${OVRA_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300

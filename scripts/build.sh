#!/usr/bin/env bash
# Configures and builds into ./build (or $OVRA_BUILD_DIR). Extra arguments are
# passed to the build tool, e.g. a target name.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OVRA_BUILD_DIR:-$root/build}"
jobs="${OVRA_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja ${OVRA_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs" -- "$@"

#!/usr/bin/env bash
# Configures and builds the Linux build in build/ (the worker, the benchmark
# floor and the tests). Packages come from scripts/install-deps.sh.
#
#   scripts/build.sh [target...]   all targets, or only the ones named
#
#   BUILD_TYPE   CMake build type of build/ (default RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${targets[@]}"

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build/asan),
#      including short runs of the fuzz targets;
#   2. the optimized programs and benchmarks, compiled only (build/release).
# CORVANE_TEST_SIZE=long runs the long stress/fuzz variants instead of the short ones.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$ROOT/scripts/install-deps.sh"

echo "== sanitizer build"
configure "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=ON
ninja -C "$ROOT/build/asan" -j"$JOBS"

echo "== optimized build (programs and benchmarks)"
configure "$ROOT/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON
ninja -C "$ROOT/build/release" -j"$JOBS"

echo "== tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export CORVANE_RELEASE_DIR="$ROOT/build/release"
export CORVANE_SOURCE_DIR="$ROOT"
export CORVANE_BINARY_DIR="$ROOT/build/asan"
cd "$ROOT/build/asan"
ctest --output-on-failure -j"$JOBS" --timeout 900

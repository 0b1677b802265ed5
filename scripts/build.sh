#!/usr/bin/env bash
# Builds the optimized programs (and benchmarks) into build/release.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$ROOT/scripts/install-deps.sh"
configure "$ROOT/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON
ninja -C "$ROOT/build/release" -j"$JOBS" "$@"

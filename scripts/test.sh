#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build/asan),
#      including short runs of the fuzz targets;
#   2. the optimized programs and benchmarks, compiled only (build/release);
#   3. the tests of the concurrent modules under ThreadSanitizer (build/tsan, only those test
#      binaries are built), each test in its own process.
# CORVANE_TEST_SIZE=long runs the long stress/fuzz variants instead of the short ones.
# CORVANE_TSAN_CANARY=1 adds a deliberately racy test to the ThreadSanitizer run (which must
# then fail), to show the job catches a race.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$ROOT/scripts/install-deps.sh"

echo "== sanitizer build"
configure "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=ON
ninja -C "$ROOT/build/asan" -j"$JOBS"

echo "== thread sanitizer build (tests of the concurrent modules)"
# runtime and RPC; memtables; block and table caches; group commit (in db_tests); the background
# workers; Raft and the Raft WAL.
TSAN_TARGETS=(runtime_tests network_rpc_tests engine_mem_tests engine_sst_block_tests engine_sst_tests
              engine_background_tests db_tests raft_tests raft_wal_tests)
canary=OFF
[[ "${CORVANE_TSAN_CANARY:-0}" == 1 ]] && canary=ON
configure "$ROOT/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCORVANE_TSAN=ON -DCORVANE_BUILD_TESTS=ON -DCORVANE_TSAN_CANARY=$canary
ninja -C "$ROOT/build/tsan" -j"$JOBS" "${TSAN_TARGETS[@]}"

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

echo "== tests under ThreadSanitizer"
# <binary>[:<gtest filter>]. The filters pick the group-commit tests out of db_tests, and leave
# out the RPC tests that run calls through gRPC: the distribution's gRPC is not instrumented, so
# TSan cannot see its hand-overs between threads and reports every object they pass (those tests
# run under ASan only; the runtime, its strands and channels are checked here).
RPC_OVER_GRPC='DataNodeServerTest.*:ShardEventsTest.*:ServerClientTest.*:ServerFailureTest.*:ServerInlineTest.*'
RPC_OVER_GRPC+=':InternalTokenTest.*:SignedTokenTest.*:RpcHelpersTest.ChannelsAreCachedPerAddress'
TSAN_TESTS=(tests/runtime/runtime_tests "tests/network/rpc/network_rpc_tests:-$RPC_OVER_GRPC"
            tests/engine/mem/engine_mem_tests tests/engine/sst/block/engine_sst_block_tests
            "tests/engine/sst/engine_sst_tests:TableCache.*"
            tests/engine/background/engine_background_tests
            "tests/db/db_tests:*MixedWriteGroups*:DbBasic.ConcurrentWritersAllLand"
            tests/raft/raft_tests tests/raft/wal/raft_wal_tests)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/cmake/tsan.supp"
command -v llvm-symbolizer >/dev/null && TSAN_OPTIONS+=" external_symbolizer_path=$(command -v llvm-symbolizer)"
tsan_dir="$ROOT/build/tsan/tsan-run"
rm -rf "$tsan_dir" && mkdir -p "$tsan_dir/logs"
# Every test of the chosen binaries, one per line: "<binary> <Suite.Name>".
for entry in "${TSAN_TESTS[@]}"; do
  bin="$ROOT/build/tsan/${entry%%:*}"
  filter='*'
  [[ "$entry" == *:* ]] && filter="${entry#*:}"
  "$bin" --gtest_list_tests --gtest_filter="$filter" |
    awk -v bin="$bin" '/^[^ ]/ { suite = $1 } /^  / { print bin, suite $1 }'
done > "$tsan_dir/tests"
tsan_one() {
  local bin=$1 name=$2 log
  log="$1_$2" && log="$tsan_dir/logs/${log//[^A-Za-z0-9_.-]/_}.log"
  if "$bin" --gtest_filter="$name" > "$log" 2>&1; then
    echo "$name" >> "$tsan_dir/passed"
  else
    echo "$name $log" >> "$tsan_dir/failed"
  fi
}
export -f tsan_one
export tsan_dir
started=$SECONDS
xargs -P "$JOBS" -L1 bash -c 'tsan_one "$0" "$1"' < "$tsan_dir/tests"
total=$(wc -l < "$tsan_dir/tests")
passed=$( [[ -f "$tsan_dir/passed" ]] && wc -l < "$tsan_dir/passed" || echo 0)
echo "ThreadSanitizer run: $total tests from ${#TSAN_TESTS[@]} binaries in $((SECONDS - started)) s"
failed=$((total - passed))
if [[ -f "$tsan_dir/failed" ]]; then
  while read -r name log; do
    echo "---- $name"
    grep -A40 -m1 "WARNING: ThreadSanitizer\|FAILED\|Failure" "$log" || tail -40 "$log"
  done < "$tsan_dir/failed"
  echo "ThreadSanitizer: $passed passed, $failed failed"
  exit 1
fi
echo "ThreadSanitizer: $passed passed, $failed failed"

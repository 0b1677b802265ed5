#!/usr/bin/env bash
# Runs the in-process Raft group benchmark and, beside it, a 3-member etcd
# cluster on loopback (Debian's etcd-server) under `etcdctl check perf`.
# Usage: bench/raft/compare_etcd.sh <build dir with -DCORVANE_BUILD_BENCH=ON>
set -euo pipefail
BUILD=${1:?build directory}
"$BUILD/bench/raft/raft_bench" --benchmark_counters_tabular=true

if ! command -v etcd >/dev/null || ! command -v etcdctl >/dev/null; then
  echo "etcd-server/etcd-client not installed: skipping the etcd comparison"
  exit 0
fi
DIR=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
CLUSTER="e1=http://127.0.0.1:32380,e2=http://127.0.0.1:32381,e3=http://127.0.0.1:32382"
for i in 1 2 3; do
  peer=$((32379 + i)); client=$((32369 + i))
  etcd --name "e$i" --data-dir "$DIR/e$i" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --listen-client-urls "http://127.0.0.1:$client" --advertise-client-urls "http://127.0.0.1:$client" \
    --initial-cluster "$CLUSTER" --initial-cluster-state new --initial-cluster-token corvane-bench \
    >"$DIR/e$i.log" 2>&1 &
  PIDS+=($!)
done
EPS=http://127.0.0.1:32370,http://127.0.0.1:32371,http://127.0.0.1:32372
for _ in $(seq 1 50); do
  ETCDCTL_API=3 etcdctl --endpoints="$EPS" endpoint health >/dev/null 2>&1 && break
  sleep 0.2
done
echo "etcd $(etcd --version | head -1): 3 members on loopback, etcdctl check perf --load=l (1000 clients, 8000 writes/s target)"
# check perf exits non-zero when etcd misses its own targets; that is a result, not an error.
ETCDCTL_API=3 etcdctl --endpoints="$EPS" check perf --load=l 2>&1 | tr "\r" "\n" | grep -E "PASS|FAIL|Throughput|Slowest|Stddev" || true

#!/usr/bin/env bash
# Runs the in-process Raft group benchmark and, beside it, a 3-member etcd
# cluster on loopback (Debian's etcd-server) under `etcdctl check perf`.
# Usage: bench/raft/compare_etcd.sh <build dir with -DCORVANE_BUILD_BENCH=ON> [<baseline build dir> [reps]]
# With a baseline build (the same benchmark built from an earlier commit), the two raft_bench
# binaries run in alternation, `reps` times each (default 5), and the medians of proposals/s,
# p50 and p99 are printed beside every row.
# Same settings on both sides of the before/after comparison: one process, 3 nodes on one
# real-time loop, a file WAL stub with fdatasync per node in the temp directory, election
# timeout 150-300 ms, heartbeat 50 ms; Arg(1) = 1 client x 300 proposals, Arg(256) = 256 clients
# x 20 proposals per iteration.
set -euo pipefail
BUILD=${1:?build directory}
BASE=${2:-}
REPS=${3:-5}
if [ -z "$BASE" ]; then
  "$BUILD/bench/raft/raft_bench" --benchmark_counters_tabular=true
else
  OUT=$(mktemp -d)
  for r in $(seq 1 "$REPS"); do
    for side in before after; do
      bin="$BUILD/bench/raft/raft_bench"
      [ "$side" = before ] && bin="$BASE/bench/raft/raft_bench"
      "$bin" --benchmark_format=json >"$OUT/$side-$r.json" 2>/dev/null
    done
  done
  /usr/bin/python3 - "$OUT" "$REPS" <<'PY'
import json, statistics, sys
out, reps = sys.argv[1], int(sys.argv[2])
rows = {}
for side in ("before", "after"):
    for r in range(1, reps + 1):
        for b in json.load(open(f"{out}/{side}-{r}.json"))["benchmarks"]:
            rows.setdefault((b["name"], side), []).append((b["items_per_second"], b.get("p50_us", 0), b.get("p99_us", 0)))
print(f"{'benchmark':34} {'side':6} {'rep':>3} {'proposals/s':>12} {'p50_us':>9} {'p99_us':>9}")
for (name, side), vals in sorted(rows.items()):
    for i, (ips, p50, p99) in enumerate(vals, 1):
        print(f"{name:34} {side:6} {i:>3} {ips:12.0f} {p50:9.0f} {p99:9.0f}")
print("medians:")
for (name, side), vals in sorted(rows.items()):
    med = [statistics.median(v[k] for v in vals) for k in range(3)]
    print(f"{name:34} {side:6} {'med':>3} {med[0]:12.0f} {med[1]:9.0f} {med[2]:9.0f}")
PY
  rm -rf "$OUT"
fi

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

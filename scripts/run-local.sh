#!/usr/bin/env bash
# Installs what is missing, builds the optimized programs and starts a local cluster:
# tollwen (metadata), one keldrun (data node) and the gateway, with data under .cache/local.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$ROOT/scripts/build.sh"
BIN="$ROOT/build/release/extension/bin"
DATA="$ROOT/.cache/local"
mkdir -p "$DATA/meta" "$DATA/node1" "$DATA/logs"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true; }
trap cleanup EXIT INT TERM

META_DATA_DIR="$DATA/meta" LOG_DIR="$DATA/logs/tollwen" "$BIN/tollwen" & pids+=($!)
sleep 1
DATA_DIR="$DATA/node1" LOG_DIR="$DATA/logs/keldrun" "$BIN/keldrun" & pids+=($!)
sleep 1
LOG_DIR="$DATA/logs/gateway" "$BIN/gateway" --no-auth & pids+=($!)
echo "local cluster starting: gateway gRPC on 127.0.0.1:9379, management API on :9380, Redis protocol on :6380"
wait -n "${pids[@]}"

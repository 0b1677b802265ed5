// Apply throughput and snapshot encode/decode speed at 1k, 10k and 100k shards.
#include <benchmark/benchmark.h>

#include <string>

#include "metadata/json_codec.h"
#include "metadata/snapshot_codec.h"
#include "metadata/types.h"

namespace corvane::metadata {
namespace {

Bytes key(uint64_t i) {
  std::string s = std::to_string(1000000000 + i);
  return Bytes(s.begin(), s.end());
}

MetadataState state_with(int64_t shards) {
  MetadataState st = MetadataState::create();
  for (uint64_t n = 1; n <= 3; ++n) st.apply(op::RegisterNode{NodeInfo{n, "10.0.0.1:7000", "10.0.0.1:7001"}});
  for (int64_t i = 0; i < shards; ++i) {
    ShardInfo s;
    s.id = static_cast<uint64_t>(i + 1);
    s.cf = "cf_user";
    s.start_key = i == 0 ? Bytes{} : key(i);
    s.end_key = i + 1 == shards ? Bytes{} : key(i + 1);
    s.leader_node = 1 + i % 3;
    s.replicas = {1, 2, 3};
    st.shards[s.id] = s;
  }
  st.rebuild_range_index();
  return st;
}

void BM_ApplyLeaderChanges(benchmark::State& state) {
  MetadataState st = state_with(state.range(0));
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t shard = 1 + i % static_cast<uint64_t>(state.range(0));
    st.apply(op::UpdateShardLeader{shard, 1 + (i / 7) % 3, LeaderOrigin::Observation, 0});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApplyDecodedJson(benchmark::State& state) {
  MetadataState st = state_with(state.range(0));
  std::string text = *encode_metadata_op_json(op::UpdateShardReplicas{1, {1, 2, 3}});
  for (auto _ : state) {
    auto o = decode_metadata_op_json(text);
    st.apply(std::move(*o));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SnapshotEncode(benchmark::State& state) {
  MetadataState st = state_with(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string p = encode_metadata_state_msgpack(st);
    bytes += p.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SnapshotDecode(benchmark::State& state) {
  std::string p = encode_metadata_state_msgpack(state_with(state.range(0)));
  for (auto _ : state) {
    auto st = decode_metadata_state_msgpack(p);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(p.size() * state.iterations()));
}

BENCHMARK(BM_ApplyLeaderChanges)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ApplyDecodedJson)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SnapshotEncode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotDecode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::metadata

// Write-batch throughput: building, wire encode and decode, log-form read and validation, for
// 16-byte keys with 100-byte and 1 KiB values in batches of 1, 16 and 256 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine/batch/write_batch.h"

namespace {

using corvane::engine::WriteBatch;

WriteBatch make_batch(int64_t entries, int64_t value_size) {
  WriteBatch b = WriteBatch::with_capacity(static_cast<size_t>(entries));
  const std::string value(static_cast<size_t>(value_size), 'v');
  char key[17];
  for (int64_t i = 0; i < entries; ++i) {
    std::snprintf(key, sizeof key, "key-%012lld", static_cast<long long>(i));
    b.put(1, std::string_view(key, 16), value);
  }
  return b;
}

void set_bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Build(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    WriteBatch b = make_batch(state.range(0), state.range(1));
    bytes = b.rep().size();
    benchmark::DoNotOptimize(b);
  }
  set_bytes(state, bytes);
}

void BM_EncodeWire(benchmark::State& state) {
  const WriteBatch b = make_batch(state.range(0), state.range(1));
  for (auto _ : state) {
    std::string wire = b.encode_wire();
    benchmark::DoNotOptimize(wire);
  }
  set_bytes(state, b.rep().size());
}

void BM_DecodeWire(benchmark::State& state) {
  const std::string wire = make_batch(state.range(0), state.range(1)).encode_wire();
  for (auto _ : state) {
    auto b = WriteBatch::decode_wire(wire);
    benchmark::DoNotOptimize(b);
  }
  set_bytes(state, wire.size());
}

void BM_FromRep(benchmark::State& state) {
  const WriteBatch src = make_batch(state.range(0), state.range(1));
  for (auto _ : state) {
    auto b = WriteBatch::from_rep(src.rep());
    benchmark::DoNotOptimize(b);
  }
  set_bytes(state, src.rep().size());
}

void BM_Validate(benchmark::State& state) {
  const WriteBatch b = make_batch(state.range(0), state.range(1));
  for (auto _ : state) {
    auto st = b.validate_for_apply();
    benchmark::DoNotOptimize(st);
  }
  set_bytes(state, b.rep().size());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t value : {100, 1024}) {
    for (int64_t entries : {1, 16, 256}) b->Args({entries, value});
  }
  b->ArgNames({"entries", "value"});
}

BENCHMARK(BM_Build)->Apply(sizes);
BENCHMARK(BM_EncodeWire)->Apply(sizes);
BENCHMARK(BM_DecodeWire)->Apply(sizes);
BENCHMARK(BM_FromRep)->Apply(sizes);
BENCHMARK(BM_Validate)->Apply(sizes);

}  // namespace

// Memtable insert rate (one shared memtable, 1 to 16 inserting threads, random or ascending
// 16-byte keys with 100-byte values) and point-get latency over one million entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/mem/memtable.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

constexpr int64_t kPerThread = 1 << 18;
const std::string kValue(100, 'v');

std::string key16(uint64_t hi, uint64_t lo) {
  std::string k;
  put_big_endian64(&k, hi);
  put_big_endian64(&k, lo);
  return k;
}

std::shared_ptr<MemTable> g_table;
std::atomic<uint64_t> g_counter{0};

void BM_MemTableInsert(benchmark::State& state) {
  const bool ascending = state.range(0) == 1;
  if (state.thread_index() == 0) {
    g_table = std::make_shared<MemTable>(1, 1);
    g_counter = 0;
  }
  uint64_t x = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1);
  for (auto _ : state) {
    MemTable* m = g_table.get();
    uint64_t seq = g_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string key;
    if (ascending) {
      key = key16(0, seq);
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      key = key16(x, seq);
    }
    m->insert_block(seq, key, 0, kValue, ValueType::Put);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["entries"] = static_cast<double>(g_table->num_entries());
}
BENCHMARK(BM_MemTableInsert)
    ->ArgName("ascending")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kPerThread)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

void BM_MemTableGet(benchmark::State& state) {
  constexpr uint64_t kEntries = 1'000'000;
  static std::shared_ptr<MemTable> table = [] {
    auto m = std::make_shared<MemTable>(1, 1);
    for (uint64_t i = 0; i < kEntries; ++i) {
      m->insert_block(i + 1, key16(i * 0x9E3779B97F4A7C15ull, 0), 0, kValue, ValueType::Put);
    }
    return m;
  }();
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t k = (i++ * 7919) % kEntries;
    auto v = table->get(kEntries + 1, key16(k * 0x9E3779B97F4A7C15ull, 0));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableGet);

}  // namespace
}  // namespace corvane::engine

// Table build throughput, point-get latency with the block cache hit and missed, and sequential
// scan throughput, for 100-byte values.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/log/file.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/table.h"
#include "engine/sst/table_builder.h"
#include "bench_data.h"

namespace corvane::engine::sst {
namespace {

using namespace corvane::bench_data;

uint64_t write_table(const std::string& path, uint64_t n, CompressionType c) {
  auto w = open_writable_file(path + ".tmp", kTableWriteBuffer);
  TableBuilder b(1, std::move(*w), kDefaultBlockSize, kDefaultRestartInterval,
                 std::make_unique<FilterBlockBuilder>(default_filter_policy()), c);
  for (uint64_t i = 0; i < n; ++i) {
    (void)b.add(make_internal_key(user_key(i), i + 1, ValueType::Put), value_for(i));
  }
  auto r = std::move(b).finish();
  (void)r->second->flush();
  (void)atomic_write::commit(*r->second, path + ".tmp", path);
  return r->first.file_size;
}

void BM_TableBuild(benchmark::State& state) {
  const auto c = static_cast<CompressionType>(state.range(0));
  const uint64_t n = kBuildEntries;
  std::string path = bench_dir() + "/build.sst";
  uint64_t raw = 0;
  for (auto _ : state) {
    write_table(path, n, c);
    raw += n * (user_key(0).size() + 8 + kValueSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw));
  state.SetLabel(std::string(compression_name(c)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_TableBuild)->Arg(0)->Arg(4)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond);

struct Fixture {
  uint64_t n = kReadEntries;
  std::string path;
  Fixture() {
    path = bench_dir() + "/read.sst";
    write_table(path, n, CompressionType::Lz4Compression);
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PointGetCacheHit(benchmark::State& state) {
  auto& f = fixture();
  auto t = *Table::open(1, f.path, std::make_shared<BlockCache>(1ull << 30, 16), default_filter_policy());
  // Warm the cache with every block.
  TwoLevelIterator it(t);
  for (it.seek_to_first(); it.valid(); it.next()) {
  }
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto r = t->get(user_key(rng() % f.n));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointGetCacheHit);

void BM_PointGetCacheMiss(benchmark::State& state) {
  auto& f = fixture();
  // A cache too small to keep anything: every get reads and decodes its block (the file itself
  // stays in the page cache).
  auto t = *Table::open(1, f.path, std::make_shared<BlockCache>(0, 1), default_filter_policy());
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    auto r = t->get(user_key(rng() % f.n));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointGetCacheMiss);

void BM_PointGetAbsent(benchmark::State& state) {
  auto& f = fixture();
  auto t = *Table::open(1, f.path, std::make_shared<BlockCache>(0, 1), default_filter_policy());
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto r = t->get(user_key(rng() % f.n) + "x");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointGetAbsent);

void BM_SequentialScan(benchmark::State& state) {
  auto& f = fixture();
  const bool readahead = state.range(0) != 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto t = *Table::open(1, f.path, std::make_shared<BlockCache>(8 << 20, 16), default_filter_policy());
    TwoLevelIterator it(t, readahead ? std::optional<uint64_t>(2 << 20) : std::nullopt);
    for (it.seek_to_first(); it.valid(); it.next()) bytes += it.key().size() + it.value().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(readahead ? "readahead 2 MiB" : "plain reads");
}
BENCHMARK(BM_SequentialScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::engine::sst

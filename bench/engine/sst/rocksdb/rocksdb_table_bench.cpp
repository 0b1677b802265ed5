// RocksDB's SST writer and reader on the data of table_bench.cpp: block size 16 KiB, bloom filter
// of 10 bits per key, LZ4 for the read fixture.
#include <filesystem>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "bench_data.h"

namespace {

using namespace corvane::bench_data;

rocksdb::Options table_options(rocksdb::CompressionType c, std::shared_ptr<rocksdb::Cache> cache) {
  rocksdb::Options o;
  o.compression = c;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 16384;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  if (cache) {
    t.block_cache = std::move(cache);
  } else {
    t.no_block_cache = true;
  }
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

uint64_t write_rocks_table(const std::string& path, uint64_t n, rocksdb::CompressionType c) {
  rocksdb::SstFileWriter w(rocksdb::EnvOptions(), table_options(c, nullptr));
  if (!w.Open(path).ok()) std::abort();
  for (uint64_t i = 0; i < n; ++i) {
    if (!w.Put(user_key(i), value_for(i)).ok()) std::abort();
  }
  rocksdb::ExternalSstFileInfo info;
  if (!w.Finish(&info).ok()) std::abort();
  return info.file_size;
}

void BM_RocksDB_TableBuild(benchmark::State& state) {
  const auto c = static_cast<rocksdb::CompressionType>(state.range(0));
  std::string path = bench_dir() + "/rocks_build.sst";
  uint64_t raw = 0;
  for (auto _ : state) {
    write_rocks_table(path, kBuildEntries, c);
    raw += kBuildEntries * (user_key(0).size() + 8 + kValueSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw));
  std::filesystem::remove(path);
}
BENCHMARK(BM_RocksDB_TableBuild)
    ->Arg(rocksdb::kNoCompression)
    ->Arg(rocksdb::kLZ4Compression)
    ->Arg(rocksdb::kZSTD)
    ->Arg(rocksdb::kSnappyCompression)
    ->Unit(benchmark::kMillisecond);

const std::string& rocks_fixture() {
  static const std::string path = [] {
    std::string p = bench_dir() + "/rocks_read.sst";
    write_rocks_table(p, kReadEntries, rocksdb::kLZ4Compression);
    return p;
  }();
  return path;
}

// Point get through the reader's iterator (the SST reader has no Get): one Seek plus a key check.
void point_gets(benchmark::State& state, std::shared_ptr<rocksdb::Cache> cache, bool warm) {
  rocksdb::SstFileReader reader(table_options(rocksdb::kLZ4Compression, cache));
  if (!reader.Open(rocks_fixture()).ok()) std::abort();
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  if (warm) {
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
  }
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::string k = user_key(rng() % kReadEntries);
    it->Seek(k);
    bool found = it->Valid() && it->key() == k;
    benchmark::DoNotOptimize(found);
    if (found) benchmark::DoNotOptimize(it->value().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RocksDB_PointGetCacheHit(benchmark::State& state) { point_gets(state, rocksdb::NewLRUCache(1ull << 30), true); }
BENCHMARK(BM_RocksDB_PointGetCacheHit);

void BM_RocksDB_PointGetCacheMiss(benchmark::State& state) { point_gets(state, nullptr, false); }
BENCHMARK(BM_RocksDB_PointGetCacheMiss);

void BM_RocksDB_SequentialScan(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    rocksdb::SstFileReader reader(table_options(rocksdb::kLZ4Compression, rocksdb::NewLRUCache(8 << 20)));
    if (!reader.Open(rocks_fixture()).ok()) std::abort();
    rocksdb::ReadOptions ro;
    ro.readahead_size = 2 << 20;
    std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) bytes += it->key().size() + it->value().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RocksDB_SequentialScan)->Unit(benchmark::kMillisecond);

}  // namespace

// CRC-32C throughput over buffers from 64 B to 1 MiB, aligned and unaligned.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "util/crc32c.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(42);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Crc32c(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t offset = static_cast<size_t>(state.range(1));
  const auto data = random_bytes(n + offset);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = corvane::crc32c::extend(crc, data.data() + offset, n);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Crc32c)
    ->ArgNames({"bytes", "offset"})
    ->Args({64, 0})
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 3});

}  // namespace

// Durable appends through the Raft WAL: N shards (one thread each) append one entry at a time
// and wait for it to be durable, as the Raft core's persistence does. Reports appends per
// second, the wait_durable latency (p50, p99) and flushes to stable storage per acknowledged
// entry, which group commit keeps far below 1 under load.
//
// The WAL lives in $CORVANE_BENCH_DIR (default: the current directory); each case runs for
// $CORVANE_BENCH_SECONDS seconds (default 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "raft/wal/raft_wal.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wal = corvane::raft::wal;

std::string bench_dir() {
  const char* base = std::getenv("CORVANE_BENCH_DIR");
  std::string tmpl = std::string(base ? base : ".") + "/raft-wal-bench-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

double seconds_per_case() {
  const char* s = std::getenv("CORVANE_BENCH_SECONDS");
  return s ? std::max(0.2, std::atof(s)) : 2.0;
}

void BM_DurableAppend(benchmark::State& state) {
  const int shards = static_cast<int>(state.range(0));
  const size_t payload_size = static_cast<size_t>(state.range(1));
  wal::wal_log()->set_level(spdlog::level::err);
  const std::string dir = bench_dir();
  auto opened = wal::RaftWal::open(dir, false, false);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  std::shared_ptr<wal::RaftWal> w = *opened;
  const std::string payload = std::string(1, '\0') + std::string(payload_size - 1, 'v');
  uint64_t total = 0;
  std::vector<double> latencies_us;
  uint64_t syncs = 0;
  double elapsed = 0;
  for (auto _ : state) {
    const uint64_t syncs_before = w->sync_count();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(shards);
    std::vector<uint64_t> counts(shards, 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int s = 0; s < shards; ++s) {
      threads.emplace_back([&, s] {
        uint64_t index = 0;
        lat[s].reserve(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
          wal::EntryView e{1, ++index, payload};
          const auto t0 = Clock::now();
          auto seq = w->append_entries(static_cast<uint64_t>(s), std::span<const wal::EntryView>(&e, 1));
          if (!seq.ok()) return;
          w->submit();
          if (!w->wait_durable(*seq).ok()) return;
          lat[s].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          w->maybe_rotate();
          ++counts[s];
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_per_case()));
    stop = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    elapsed += secs;
    for (int s = 0; s < shards; ++s) {
      total += counts[s];
      latencies_us.insert(latencies_us.end(), lat[s].begin(), lat[s].end());
    }
    syncs += w->sync_count() - syncs_before;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    return latencies_us.empty() ? 0.0 : latencies_us[std::min(latencies_us.size() - 1, static_cast<size_t>(p * latencies_us.size()))];
  };
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(total) / elapsed);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["fsyncs_per_entry"] = total ? static_cast<double>(syncs) / static_cast<double>(total) : 0.0;
  state.counters["MB_per_s"] = static_cast<double>(total) * static_cast<double>(payload_size) / elapsed / 1e6;
  w.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DurableAppend)
    ->ArgNames({"shards", "bytes"})
    ->ArgsProduct({{1, 8, 64, 512}, {100, 4096}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

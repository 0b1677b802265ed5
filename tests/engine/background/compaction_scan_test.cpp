#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "../version/version_set_test_util.h"
#include "engine/background/compaction_pools.h"
#include "engine/background/compaction_tick.h"
#include "engine/wal/pending_unlink.h"

namespace corvane::engine::background {
namespace {

using version::CfType;
using version::ColumnFamilyData;

// A database as the scan sees it: a version set, the level-0 triggers and the graph column
// families whose flush configuration is registered.
class ScanHost : public compaction::CompactionHost {
 public:
  ScanHost(std::shared_ptr<version::VersionSet> vs, compaction::Level0Triggers t) : vs_(std::move(vs)), t_(t) {}
  std::shared_ptr<version::VersionSet> compaction_version_set() const override { return vs_; }
  std::vector<uint64_t> snapshot_sequences() const override { return {}; }
  compaction::CompactionSettings compaction_settings() const override { return {}; }
  compaction::ApplyContext compaction_apply_context() override { return {vs_, "", nullptr, nullptr}; }
  bool compaction_host_closed() const override { return closed.load(); }
  compaction::Level0Triggers level0_triggers() const override { return t_; }
  bool graph_flush_config_registered(uint32_t id) const override {
    std::lock_guard lk(mu);
    return registered.count(id) != 0;
  }
  uint64_t sweep_obsolete_files() override {
    ++sweeps;
    return pending != nullptr ? pending->sweep() : 0;
  }
  void sync_value_logs() override { ++vlog_syncs; }

  mutable std::mutex mu;
  std::set<uint32_t> registered;
  std::atomic<bool> closed{false};
  std::atomic<int> sweeps{0}, vlog_syncs{0};
  PendingUnlink* pending = nullptr;  // what the sweeps drain, when set

 private:
  std::shared_ptr<version::VersionSet> vs_;
  compaction::Level0Triggers t_;
};

class FakeGraphHooks : public GraphCompactionHooks {
 public:
  size_t schedule(const std::shared_ptr<CompactionHost>&, uint32_t) override { return 0; }
  bool would_pick(const std::shared_ptr<CompactionHost>&, uint32_t id) override { return picks.count(id) != 0; }
  void note_frozen_l0(uint32_t id, uint64_t n, uint64_t divisor) override { frozen.emplace_back(id, n, divisor); }
  void clear_frozen_l0(uint32_t id) override { cleared.push_back(id); }

  std::set<uint32_t> picks;
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> frozen;
  std::vector<uint32_t> cleared;
};

// The "[DB] compaction scan" lines logged while alive, in order.
class ScanLines {
 public:
  ScanLines()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%v");
    util::detail::add_target_sink(kTarget, sink_);
  }
  ~ScanLines() { util::detail::remove_target_sink(kTarget, sink_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto l : sink_->last_formatted()) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("[DB] compaction scan", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  static constexpr const char* kTarget = "corvane::engine::background::tick";
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct CfSpec {
  uint32_t id;
  uint64_t l0_files;
  bool graph = false;
  bool registered = false;  // graph: flush configuration registered
  bool picks = false;       // graph: the strategy picks something
};

class CompactionScanTest : public ::testing::Test {
 protected:
  // A version set holding the column families, each with `l0_files` level-0 files of 100 bytes.
  std::shared_ptr<ScanHost> make_host(const std::vector<CfSpec>& cfs, compaction::Level0Triggers t) {
    dirs_.emplace_back(std::make_unique<version::testing::DbDir>());
    auto vs = dirs_.back()->must_open();
    auto host = std::make_shared<ScanHost>(vs, t);
    hooks_ = std::make_shared<FakeGraphHooks>();
    for (const auto& c : cfs) {
      auto cf = ColumnFamilyData::make(c.id, c.graph ? CfType::Graph : CfType::User,
                                       (c.graph ? "g:graph" : "kv") + std::to_string(c.id), vs->table_cache());
      EXPECT_TRUE(vs->create_column_family(cf, nullptr).ok());
      version::VersionEdit e;
      e.cf_id = c.id;
      e.cf_type = cf->type();
      for (uint64_t i = 0; i < c.l0_files; ++i) {
        uint64_t n = vs->new_file_number();
        e.add_files.emplace_back(0, sst::FileMetaData::make(n, 100, 1, "a", "b"));
      }
      EXPECT_TRUE(vs->log_and_apply({std::move(e)}, false).ok());
      if (c.registered) host->registered.insert(c.id);
      if (c.picks) hooks_->picks.insert(c.id);
    }
    // Stopped pools: the scan's requests go nowhere, its log lines are what is checked.
    pools_ = CompactionPools::start(1, 1);
    pools_->set_graph_hooks(hooks_);
    pools_->shutdown();
    return host;
  }

  std::vector<std::unique_ptr<version::testing::DbDir>> dirs_;
  std::shared_ptr<FakeGraphHooks> hooks_;
  std::shared_ptr<CompactionPools> pools_;
};

TEST_F(CompactionScanTest, RanksEligibleColumnFamiliesByScore) {
  struct Case {
    const char* name;
    compaction::Level0Triggers triggers;
    std::vector<CfSpec> cfs;
    uint64_t deferred;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"defaults: 7 files wait, 96 before 12",
       {8, 96},
       {{10, 7}, {11, 12}, {12, 96}},
       0,
       {"[DB] compaction scan (tick): 2 eligible CFs (top score=1.00)",
        "[DB] compaction scan (tick) cf=12 score=1.00 L0=96 bytes=9600",
        "[DB] compaction scan (tick) cf=11 score=0.12 L0=12 bytes=1200"}},
      {"no stop trigger: the compaction trigger divides",
       {8, 0},
       {{10, 16}},
       0,
       {"[DB] compaction scan (tick): 1 eligible CFs (top score=2.00)",
        "[DB] compaction scan (tick) cf=10 score=2.00 L0=16 bytes=1600"}},
      {"graph family without flush configuration is deferred",
       {8, 96},
       {{10, 20, true}},
       1,
       {"[DB] compaction scan (tick): 1 graph CF(s) L0-eligible but awaiting flush-config registration; will retry"}},
      {"nothing eligible logs nothing", {8, 96}, {{10, 7}, {11, 0, true}}, 0, {}},
      {"graph families go by the graph strategy",
       {8, 96},
       {{20, 24, true, true, true}, {21, 30, true, true, false}, {22, 3, true, true, true}, {23, 3, true, true, false}},
       0,
       {"[DB] compaction scan (tick): 2 eligible CFs (top score=0.25)",
        "[DB] compaction scan (tick) cf=20 score=0.25 L0=24 bytes=2400",
        "[DB] compaction scan (tick) cf=22 score=0.00 L0=3 bytes=300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = make_host(c.cfs, c.triggers);
    ScanLines logs;
    EXPECT_EQ(compaction_scan(host, *pools_, "tick"), c.deferred);
    EXPECT_EQ(logs.lines(), c.lines);
  }
}

TEST_F(CompactionScanTest, GraphStrategyNotesAndClearsFrozenLevel0) {
  auto host = make_host({{20, 24, true, true, true}, {21, 30, true, true, false}, {22, 3, true, true, false}}, {8, 96});
  (void)compaction_scan(host, *pools_, "tick");
  // Only a family at or above the trigger without a pick is noted; a pick clears the note.
  EXPECT_EQ(hooks_->frozen, (std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>{{21, 30, 96}}));
  EXPECT_EQ(hooks_->cleared, std::vector<uint32_t>{20});
}

TEST_F(CompactionScanTest, TickSweepsSyncsValueLogsAndScans) {
  auto host = make_host({{10, 9}}, {8, 96});
  CompactionTickSettings s;
  ScanLines logs;
  ASSERT_TRUE(compaction_tick_once(host, *pools_, s));
  EXPECT_EQ(host->sweeps.load(), 1);
  EXPECT_EQ(host->vlog_syncs.load(), 1);
  EXPECT_EQ(logs.lines().size(), 2u);
  host->closed = true;
  EXPECT_FALSE(compaction_tick_once(host, *pools_, s));
  EXPECT_EQ(host->vlog_syncs.load(), 1);
}

TEST_F(CompactionScanTest, StartupRetryEndsOnceConfigurationsAreRegistered) {
  auto host = make_host({{20, 12, true}}, {8, 96});
  CompactionTickSettings s;
  s.retry_ms = 10;
  s.retry_attempts = 1000;
  s.tick_secs = 3600;
  version::testing::LogCapture logs("corvane::engine::background::tick");
  auto threads = start_compaction_threads(host, pools_, s);
  ASSERT_EQ(threads.size(), 2u);  // retry and tick
  EXPECT_TRUE(logs.contains("[DB] compaction scan (startup): 1 graph CF(s) L0-eligible"));
  {
    std::lock_guard lk(host->mu);
    host->registered.insert(20);
  }
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = logs.contains("compaction-startup-retry done — all graph CF configs registered");
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(logs.contains("compaction-startup-retry started (1 graph CF(s) awaiting flush config, every 10ms"));
  host->closed = true;
  join_service_threads(threads);
  EXPECT_TRUE(logs.contains("[DB] compaction-tick exiting (db closed)"));
}

// A table file is removed within a fraction of a second of its last holder letting go, not at
// the next tick (an hour here) and not after the grace period.
TEST_F(CompactionScanTest, TickThreadRemovesReleasedTablesBetweenTicks) {
  auto host = make_host({}, {8, 96});
  PendingUnlink queue(std::chrono::seconds(30));
  host->pending = &queue;
  const std::string path = dirs_.back()->paths().sst_dir + "/000042.sst";
  std::ofstream(path) << "table";
  auto record = std::make_shared<int>(42);
  queue.enqueue(record, 42, path, FileKind::Sst);
  CompactionTickSettings s;
  s.tick_secs = 3600;
  auto threads = start_compaction_threads(host, pools_, s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(path)) << "removed while a version still held it";
  record.reset();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = !std::filesystem::exists(path);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(queue.size(), 0u);
  host->closed = true;
  join_service_threads(threads);
  host->pending = nullptr;
}

}  // namespace
}  // namespace corvane::engine::background

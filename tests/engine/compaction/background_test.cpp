#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "engine/background/auto_tuner.h"
#include "engine/background/background_worker.h"
#include "engine/background/compaction_pools.h"
#include "engine/background/compaction_tick.h"
#include "engine/compaction/strategy.h"
#include "fixture.h"
#include "support/scoped_env.h"

namespace corvane::engine::background {
namespace {

using compaction::testing::Entry;
using version::testing::LogCapture;

using corvane::testing::ScopedEnv;

TEST(CompactionPools, SizesFromCompactionThreads) {
  struct Case {
    const char* env;
    uint64_t c, kv, graph;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 1, 1, 1},
                                         {nullptr, 8, 6, 2},
                                         {nullptr, 6, 5, 1},
                                         {"0", 8, 7, 1},
                                         {"100", 8, 1, 7},
                                         {"+3", 8, 5, 3},
                                         {"many", 8, 6, 2}}) {
    ScopedEnv g("CORVANE_GRAPH_COMPACTION_THREADS", c.env);
    auto s = compaction_pool_sizes(c.c);
    EXPECT_EQ(s.kv, c.kv) << c.c << " " << (c.env ? c.env : "unset");
    EXPECT_EQ(s.graph, c.graph) << c.c << " " << (c.env ? c.env : "unset");
  }
  LogCapture logs("corvane::engine::background::worker");
  auto pools = CompactionPools::start(2, 8);
  EXPECT_TRUE(logs.contains("kv_compaction_threads=6 graph_compaction_threads=2"));
  EXPECT_EQ(pools->kv().thread_count(), 6u);
  pools->shutdown();
}

TEST(WorkerPool, FailingTaskIsLoggedAndTheThreadGoesOn) {
  auto pool = std::make_shared<WorkerPool>("kv");
  pool->resize(1, "compaction-kv");
  LogCapture logs("corvane::engine::background::worker");
  std::atomic<int> ran{0};
  pool->submit([] { throw std::runtime_error("boom"); });
  pool->submit([&] { ++ran; });
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(logs.contains("task panicked, worker continuing: boom"));
  EXPECT_EQ(pool->busy(), 0u);
  EXPECT_EQ(pool->thread_count(), 1u);
  pool->stop_and_join();
}

TEST(WorkerPool, ShutdownDropsQueuedTasksAndShrinkRetiresAfterTask) {
  auto pool = std::make_shared<WorkerPool>("kv");
  pool->resize(2, "compaction-kv");
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, queued_ran{0};
  for (int i = 0; i < 2; ++i)
    pool->submit([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool->resize(1, "compaction-kv");  // both busy: one retires after its task
  EXPECT_EQ(pool->thread_count(), 2u);
  for (int i = 0; i < 3; ++i) pool->submit([&] { ++queued_ran; });
  std::thread stopper([&] { pool->stop_and_join(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  stopper.join();
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(pool->queued_len(), 0u);
}

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(done());
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> entered{false};
  void pass() {
    entered = true;
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(FlushQueue, QueuedTasksAreMergedUpToThirtyTwoInOrder) {
  BackgroundWorker bg(1, 1);
  LogCapture logs("corvane::engine::background");
  Gate busy, first;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(bg.schedule_flush(0, [&] { busy.pass(); }));
  wait_until([&] { return busy.entered.load(); });
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(bg.schedule_flush(1, [&, i] {
      if (i == 1) first.pass();
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  busy.open = true;
  wait_until([&] { return first.entered.load(); });
  EXPECT_EQ(bg.flush_queue_depth(), 7u);  // one taken, 32 merged
  EXPECT_TRUE(logs.contains("] merged 32 additional flush tasks into batch of 33"));
  first.open = true;
  bg.wait_for_flushes();
  EXPECT_TRUE(logs.contains("] merged 6 additional flush tasks into batch of 7"));
  std::vector<int> want(40);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(order, want);
}

TEST(FlushQueue, ShutdownRunsQueuedFlushesAndDropsQueuedCompactions) {
  BackgroundWorker bg(1, 1);
  std::atomic<int> flushed{0}, compacted{0};
  Gate busy, compacting;
  bg.set_compaction_handler([&](const CompactionRequest&) {
    compacting.pass();
    ++compacted;
  });
  ASSERT_TRUE(bg.request_compaction({3, "test"}));
  wait_until([&] { return compacting.entered.load(); });
  ASSERT_TRUE(bg.request_compaction({4, "test"}));  // queued behind the running one
  ASSERT_TRUE(bg.schedule_flush(0, [&] {
    busy.pass();
    ++flushed;
  }));
  wait_until([&] { return busy.entered.load(); });
  for (uint32_t cf = 0; cf < 5; ++cf) ASSERT_TRUE(bg.schedule_flush(cf, [&] { ++flushed; }));
  std::thread stopper([&] { bg.shutdown(); });
  wait_until([&] { return bg.is_shut_down(); });
  busy.open = true;
  compacting.open = true;
  stopper.join();
  EXPECT_EQ(flushed.load(), 6);
  EXPECT_EQ(compacted.load(), 1);  // the running one finished, the queued one never ran
  EXPECT_FALSE(bg.schedule_flush(0, [&] { ++flushed; }));
}

TEST(FlushQueue, FailingFlushIsLoggedAndTheThreadGoesOn) {
  BackgroundWorker bg(1, 1);
  LogCapture logs("corvane::engine::background");
  std::atomic<int> ran{0};
  ASSERT_TRUE(bg.schedule_flush(0, [] { throw std::runtime_error("disk gone"); }));
  bg.wait_for_flushes();
  ASSERT_TRUE(bg.schedule_flush(0, [&] { ++ran; }));
  bg.wait_for_flushes();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(logs.contains("[flush-0] flush task panicked, worker continuing: disk gone"));
  EXPECT_EQ(bg.flush_threads(), 1u);
}

TEST(AutoTuner, EffectiveBounds) {
  AutoTunerSettings s;
  auto b = effective_bounds(s, 3, 1);
  EXPECT_EQ(b.kv.lo, 3u);
  EXPECT_EQ(b.kv.hi, 3u);
  EXPECT_EQ(b.graph.lo, 1u);
  EXPECT_EQ(b.graph.hi, 1u);
  s.kv_max_set = true;
  b = effective_bounds(s, 3, 1);
  EXPECT_EQ(b.kv.hi, 8u);
  s.kv_min_set = true;  // CORVANE_TUNER_KV_MIN=2
  b = effective_bounds(s, 3, 1);
  EXPECT_EQ(b.kv.lo, 2u);
}

TEST(AutoTuner, GrowsUnderQueueAndShrinksAfterIdle) {
  auto pools = CompactionPools::start(1, 4);  // kv 3, graph 1
  AutoTunerSettings s;
  s.kv_max = 5;
  s.kv_max_set = true;
  s.scale_down_after = std::chrono::seconds(60);
  LogCapture logs("corvane::engine::background::auto_tuner");
  auto t0 = AutoTuner::Clock::now();
  AutoTuner tuner(pools, s, t0);
  std::atomic<bool> release{false};
  for (int i = 0; i < 8; ++i)
    pools->kv().submit([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  ASSERT_TRUE(tuner.tick(t0 + std::chrono::seconds(5)));
  EXPECT_EQ(pools->kv().thread_count(), 4u);
  EXPECT_TRUE(logs.contains("kv: queue="));
  ASSERT_TRUE(tuner.tick(t0 + std::chrono::seconds(10)));
  EXPECT_EQ(pools->kv().thread_count(), 5u);
  ASSERT_TRUE(tuner.tick(t0 + std::chrono::seconds(15)));
  EXPECT_EQ(pools->kv().thread_count(), 5u);  // at its maximum
  release = true;
  while (pools->kv().queued_len() > 0 || pools->kv().busy() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(tuner.tick(t0 + std::chrono::seconds(20)));
  EXPECT_EQ(pools->kv().thread_count(), 5u);  // idle for less than 60 s
  ASSERT_TRUE(tuner.tick(t0 + std::chrono::seconds(75)));
  EXPECT_TRUE(logs.contains("kv: idle ≥ 60s, scaling 5 → 4"));
  for (int i = 0; i < 200 && pools->kv().thread_count() != 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pools->kv().thread_count(), 4u);
  pools->shutdown();
}

TEST(AutoTuner, DisabledOnlyByOne) {
  auto pools = CompactionPools::start(1, 2);
  LogCapture logs("corvane::engine::background::auto_tuner");
  {
    ScopedEnv g("CORVANE_TUNER_DISABLE", "1");
    EXPECT_FALSE(spawn_auto_tuner(pools, AutoTunerSettings{}));
    EXPECT_TRUE(logs.contains("[auto-tuner] disabled by CORVANE_TUNER_DISABLE=1"));
  }
  {
    ScopedEnv g("CORVANE_TUNER_DISABLE", "true");
    auto t = spawn_auto_tuner(pools, AutoTunerSettings{});
    ASSERT_TRUE(t);
    EXPECT_TRUE(logs.contains("[auto-tuner] starting tick=5s"));
    pools->shutdown();
    t->join();
  }
}

TEST(TickSettings, ZeroMeansDefaultAndTickAtLeastOneSecond) {
  ScopedEnv a("CORVANE_COMPACTION_TICK_SECS", "0");
  ScopedEnv b("CORVANE_COMPACTION_ZOMBIE_CLEAR_SECS", "0");
  ScopedEnv c("CORVANE_COMPACTION_ZOMBIE_WARN_SECS", "x");
  auto s = CompactionTickSettings::from_env();
  EXPECT_EQ(s.tick_secs, 30u);
  EXPECT_EQ(s.zombie_clear_secs, 1800u);
  EXPECT_EQ(s.zombie_warn_secs, 300u);
  ScopedEnv d("CORVANE_COMPACTION_TICK_DISABLE", "1");
  EXPECT_TRUE(CompactionTickSettings::from_env().disabled);
}

// A database as the compaction machinery sees it: a version set and settings.
class FakeHost : public compaction::CompactionHost {
 public:
  FakeHost(std::shared_ptr<version::VersionSet> vs, compaction::CompactionSettings s, PendingUnlink* pending)
      : vs_(std::move(vs)), s_(std::move(s)), pending_(pending) {}
  std::shared_ptr<version::VersionSet> compaction_version_set() const override { return vs_; }
  std::vector<uint64_t> snapshot_sequences() const override { return {}; }
  compaction::CompactionSettings compaction_settings() const override { return s_; }
  compaction::ApplyContext compaction_apply_context() override {
    return compaction::ApplyContext{vs_, s_.executor.sst_dir, pending_, [this] { ++applied; }};
  }
  bool compaction_host_closed() const override { return closed.load(); }
  std::atomic<int> applied{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<version::VersionSet> vs_;
  compaction::CompactionSettings s_;
  PendingUnlink* pending_;
};

class SchedulingTest : public compaction::testing::CompactionFixture {
 protected:
  std::shared_ptr<FakeHost> host(uint32_t trigger = 4) {
    compaction::CompactionSettings s;
    s.executor = options();
    s.leveled.level0_trigger = trigger;
    s.leveled.level_targets = {1 << 20, 10 << 20, 100 << 20, 1000ull << 20, 10000ull << 20, 100000ull << 20};
    s.max_background_compactions = 4;
    return std::make_shared<FakeHost>(vs_, s, &pending_);
  }
};

TEST_F(SchedulingTest, QueuedPlanRunsInstallsAndReleases) {
  for (int f = 0; f < 4; ++f)
    add_table(0, {Entry{"a" + std::to_string(f), static_cast<uint64_t>(f + 1), ValueType::Put, "v"},
                  Entry{"b", static_cast<uint64_t>(f + 10), ValueType::Put, std::to_string(f)}});
  auto h = host();
  auto pools = CompactionPools::start(1, 2);
  LogCapture logs("corvane::engine::background::worker");
  pools->schedule_compaction(h, cf_->id());
  EXPECT_TRUE(logs.contains("compaction plan accepted cf=1 (1)"));
  for (int i = 0; i < 1000 && h->applied.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pools->shutdown();
  EXPECT_GE(h->applied.load(), 1);
  EXPECT_TRUE(cf_->current()->files(0).empty());
  EXPECT_TRUE(vs_->files_being_compacted(cf_->id()).empty());
  for (const auto& f : cf_->current()->files(1)) EXPECT_FALSE(f->being_compacted->load());
}

TEST_F(SchedulingTest, CommandAfterDatabaseDroppedDoesNothing) {
  auto f0 = add_table(0, {Entry{"a", 1, ValueType::Put, "v"}});
  auto f1 = add_table(0, {Entry{"a", 2, ValueType::Put, "w"}});
  auto plan = std::make_shared<const CompactionPlan>(*compaction::build_plan(*cf_->current(), {}, cf_->id(), 0, {f0}));
  ASSERT_TRUE(vs_->try_register_compaction(*plan));
  std::weak_ptr<compaction::CompactionHost> gone;
  {
    auto h = host();
    gone = h;
  }
  LogCapture logs("corvane::engine::background::task");
  run_compaction_command(gone, plan, executor(options()), {});
  EXPECT_TRUE(logs.contains("DB already dropped, skipping compaction cf=1"));
  EXPECT_FALSE(vs_->files_being_compacted(cf_->id()).empty());  // nothing released without a database
}

TEST_F(SchedulingTest, FailedRunReleasesAndDoesNotFollowUp) {
  auto f0 = add_table(0, {Entry{"a", 1, ValueType::Put, "v"}});
  auto f1 = add_table(0, {Entry{"a", 2, ValueType::Put, "w"}});
  std::filesystem::remove(sst::table_file_path_in(sst_dir(), f1->file_number, false, std::nullopt));
  auto plan = std::make_shared<const CompactionPlan>(*compaction::build_plan(*cf_->current(), {}, cf_->id(), 0, {f0}));
  ASSERT_TRUE(vs_->try_register_compaction(*plan));
  auto h = host();
  LogCapture logs("corvane::engine::background::task");
  run_compaction_command(h, plan, executor(options()), {});
  EXPECT_TRUE(logs.contains("compaction execution failed cf=1"));
  EXPECT_TRUE(logs.contains(fmt::format("input_files=[{}, {}]", f0->file_number, f1->file_number)));
  EXPECT_TRUE(vs_->files_being_compacted(cf_->id()).empty());
  EXPECT_FALSE(f0->being_compacted->load());
}

TEST_F(SchedulingTest, TickClearsOnlyZombiesWhoseJobIsNotRunning) {
  auto f0 = add_table(0, {Entry{"a", 1, ValueType::Put, "v"}});
  auto f1 = add_table(1, {Entry{"z", 2, ValueType::Put, "w"}});
  CompactionPlan leaked;
  leaked.upper_inputs = {f0};
  leaked.cf_id = cf_->id();
  ASSERT_TRUE(vs_->try_register_compaction(leaked));
  auto pools = CompactionPools::start(1, 1);
  auto h = host(100);
  // A job that is queued behind a busy thread still owns its registration.
  std::atomic<bool> release{false};
  pools->kv().submit([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  CompactionPlan live;
  live.upper_inputs = {f1};
  live.upper_level = 1;
  live.lower_level = live.output_level = 2;
  live.cf_id = cf_->id();
  ASSERT_TRUE(vs_->try_register_compaction(live));
  pools->submit_plan(h, std::make_shared<const CompactionPlan>(live), executor(options()), false);
  CompactionTickSettings s;
  s.zombie_warn_secs = 0;
  s.zombie_clear_secs = 0;
  LogCapture logs("corvane::engine::background::tick");
  ASSERT_TRUE(compaction_tick_once(h, *pools, s));
  EXPECT_TRUE(logs.contains("— force clearing"));
  EXPECT_TRUE(logs.contains("job still running; not cleared"));
  auto busy = vs_->files_being_compacted(cf_->id());
  EXPECT_FALSE(busy.count(f0->file_number));
  EXPECT_TRUE(busy.count(f1->file_number));
  release = true;
  pools->shutdown();
}

}  // namespace
}  // namespace corvane::engine::background

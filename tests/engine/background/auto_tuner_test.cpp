// Decisions of the auto-tuner, one tick at a time, against a flush pool it can only see through
// its controls.
#include <gtest/gtest.h>

#include <thread>

#include "../version/version_set_test_util.h"
#include "engine/background/auto_tuner.h"

namespace corvane::engine::background {
namespace {

using std::chrono::seconds;
using version::testing::LogCapture;

struct FakeFlushPool {
  size_t queue = 0, threads = 1;
  FlushPoolControl control() {
    return {[this] { return queue; }, [this] { return threads; }, [this](size_t n) { threads = n; }};
  }
};

TEST(AutoTunerTick, FlushPoolFollowsItsQueueWithinBounds) {
  struct Case {
    const char* what;
    uint64_t scale_up_at, min, max;
    size_t threads;
    std::vector<size_t> queues;  // queue length at each tick, 5 s apart
    uint64_t scale_down_secs;
    size_t want;
    const char* log;  // a line that must appear, or "" for no flush line at all
  };
  const std::vector<Case> cases = {
      {"grows one thread per tick up to the maximum", 1, 1, 3, 1, {2, 2, 2, 2}, 60, 3, "flush: queue=2 ≥ scale_up_at=1, scaling 2 → 3"},
      {"three queued below scale_up_at 4 do not grow it", 4, 1, 4, 1, {3, 3, 3}, 60, 1, ""},
      {"idle for the scale-down time shrinks one per period", 1, 1, 4, 4, {0, 0, 0, 0}, 10, 2, "flush: idle ≥ 10s, scaling 4 → 3"},
      {"at its minimum an idle pool stays and says nothing", 1, 2, 4, 2, {0, 0, 0, 0}, 5, 2, ""},
      {"a minimum of 0 still keeps one flush thread", 1, 0, 4, 2, {0, 0, 0, 0}, 5, 1, "flush: idle ≥ 5s, scaling 2 → 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pools = CompactionPools::start(1, 2);
    FakeFlushPool flush;
    flush.threads = c.threads;
    pools->set_flush_control(flush.control());
    AutoTunerSettings s;
    s.scale_up_at = c.scale_up_at;
    s.flush_min = c.min;
    s.flush_max = c.max;
    s.scale_down_after = seconds(c.scale_down_secs);
    LogCapture logs("corvane::engine::background::auto_tuner");
    auto t0 = AutoTuner::Clock::now();
    AutoTuner tuner(pools, s, t0);
    for (size_t i = 0; i < c.queues.size(); ++i) {
      flush.queue = c.queues[i];
      ASSERT_TRUE(tuner.tick(t0 + seconds(5 * (i + 1))));
    }
    EXPECT_EQ(flush.threads, c.want);
    if (*c.log)
      EXPECT_TRUE(logs.contains(c.log));
    else
      EXPECT_FALSE(logs.contains("flush:"));
    pools->shutdown();
  }
}

TEST(AutoTunerTick, PoolWithARunningJobIsNeverIdle) {
  auto pools = CompactionPools::start(1, 4);  // kv 3, graph 1
  AutoTunerSettings s;
  s.kv_min = 1;
  s.kv_min_set = true;
  s.scale_down_after = seconds(1);
  auto t0 = AutoTuner::Clock::now();
  AutoTuner tuner(pools, s, t0);
  std::atomic<bool> release{false}, started{false};
  pools->kv().submit([&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tuner.tick(t0 + seconds(100 * i)));
  EXPECT_EQ(pools->kv().thread_count(), 3u);
  release = true;
  while (pools->kv().busy() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Busy at the tick of 500 s: idle counts from there.
  ASSERT_TRUE(tuner.tick(t0 + seconds(500) + std::chrono::milliseconds(500)));
  EXPECT_EQ(pools->kv().thread_count(), 3u);
  ASSERT_TRUE(tuner.tick(t0 + seconds(501)));
  for (int i = 0; i < 500 && pools->kv().thread_count() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pools->kv().thread_count(), 2u);
  pools->shutdown();
}

TEST(AutoTunerSettings, FromEnvironment) {
  struct Var {
    const char* name;
    const char* value;
  };
  const std::vector<Var> vars = {{"CORVANE_TUNER_FLUSH_MIN", "2"},          {"CORVANE_TUNER_FLUSH_MAX", "+6"},
                                 {"CORVANE_TUNER_KV_MIN", "3"},             {"CORVANE_TUNER_KV_MAX", "x"},
                                 {"CORVANE_TUNER_GRAPH_MAX", ""},           {"CORVANE_TUNER_SCALE_UP_AT", "4"},
                                 {"CORVANE_TUNER_TICK_SECS", "0"},          {"CORVANE_TUNER_SCALE_DOWN_AFTER_SECS", "7"}};
  for (const auto& v : vars) setenv(v.name, v.value, 1);
  auto s = AutoTunerSettings::from_env();
  for (const auto& v : vars) unsetenv(v.name);
  EXPECT_EQ(s.flush_min, 2u);
  EXPECT_EQ(s.flush_max, 6u);
  EXPECT_EQ(s.kv_min, 3u);
  EXPECT_TRUE(s.kv_min_set);
  EXPECT_EQ(s.kv_max, 8u);  // not a number: the default, and not taken as given
  EXPECT_FALSE(s.kv_max_set);
  EXPECT_FALSE(s.graph_max_set);
  EXPECT_EQ(s.scale_up_at, 4u);
  EXPECT_EQ(s.tick, seconds(1));  // 0 would spin
  EXPECT_EQ(s.scale_down_after, seconds(7));
}

}  // namespace
}  // namespace corvane::engine::background

// The flush pool grows and shrinks without losing or reordering queued flushes, and the
// auto-tuner sizes a database's flush pool from its queue.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../../db/db_test_util.h"
#include "../version/version_set_test_util.h"
#include "engine/background/background_worker.h"
#include "engine/background/worker_pool.h"

namespace corvane::engine::background {
namespace {

using version::testing::LogCapture;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Jobs that block until opened.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  void pass() {
    ++entered;
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Keeps `n` flush threads busy with one blocked job each (one column family per job, so that
// they run side by side). One at a time: a free thread takes every runnable job queued as one
// batch.
void occupy(BackgroundWorker& bg, Gate& gate, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(bg.schedule_flush(100 + i, [&] { gate.pass(); }));
    ASSERT_TRUE(eventually([&] { return gate.entered.load() == i + 1; }));
  }
}

struct ResizeCase {
  const char* what;
  std::vector<size_t> targets;  // applied in order while all four threads are busy
  uint64_t want;
};
const std::vector<ResizeCase> kBusyResizes = {
    {"shrink retires busy threads after their job", {2}, 2},
    {"growing back to the live count keeps the pending retirements", {2, 4}, 2},
    {"growing past the live count cancels them and spawns", {2, 5}, 5},
    {"a second shrink replaces the first", {3, 2}, 2},
    {"a second shrink to a larger size", {1, 3}, 3},
};

TEST(FlushPool, ResizesWhileBusyEndAtTheLastTarget) {
  auto cases = kBusyResizes;
  cases.push_back({"never below one thread", {0}, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackgroundWorker bg(4, 1);
    Gate gate;
    occupy(bg, gate, 4);
    for (size_t t : c.targets) bg.resize_flush_pool(t);
    gate.open = true;
    EXPECT_TRUE(eventually([&] { return bg.flush_threads() == c.want; })) << bg.flush_threads();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(bg.flush_threads(), c.want);
    // The pool still flushes.
    std::atomic<int> ran{0};
    for (uint32_t cf = 0; cf < 6; ++cf) ASSERT_TRUE(bg.schedule_flush(cf, [&] { ++ran; }));
    bg.wait_for_flushes();
    EXPECT_EQ(ran.load(), 6);
  }
}

TEST(CompactionWorkerPool, ResizesWhileBusyEndAtTheLastTarget) {
  for (const auto& c : kBusyResizes) {
    SCOPED_TRACE(c.what);
    auto pool = std::make_shared<WorkerPool>("kv");
    pool->resize(4, "compaction-kv");
    Gate gate;
    for (int i = 0; i < 4; ++i) pool->submit([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.entered.load() == 4; }));
    for (size_t t : c.targets) pool->resize(t, "compaction-kv");
    gate.open = true;
    EXPECT_TRUE(eventually([&] { return pool->busy() == 0 && pool->thread_count() == c.want; }))
        << pool->thread_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool->thread_count(), c.want);
    pool->stop_and_join();
  }
}

TEST(FlushPool, IdleThreadsRetireAtOnceAndResizeAfterShutdownDoesNothing) {
  BackgroundWorker bg(1, 1);
  LogCapture logs("corvane::engine::background");
  bg.resize_flush_pool(4);
  EXPECT_EQ(bg.flush_threads(), 4u);
  EXPECT_TRUE(logs.contains("[BackgroundWorker] resize flush pool 1 → 4"));
  bg.resize_flush_pool(2);
  EXPECT_TRUE(eventually([&] { return bg.flush_threads() == 2; }));
  bg.shutdown();
  bg.resize_flush_pool(3);
  EXPECT_EQ(bg.flush_threads(), 0u);
}

// Many flushes over a few column families while the pool is resized at random: every flush runs
// once, one at a time per column family and in queue order.
TEST(FlushPool, RandomResizesLoseAndReorderNothing) {
  BackgroundWorker bg(1, 1);
  constexpr int kCfs = 3, kJobs = 600;
  std::mutex mu;
  std::map<uint32_t, std::vector<int>> ran;
  std::array<std::atomic<int>, kCfs> in_flight{};
  std::atomic<int> overlaps{0};
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    std::mt19937 rng(5);
    while (!done.load()) {
      bg.resize_flush_pool(rng() % 6);
      std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 500));
    }
  });
  for (int i = 0; i < kJobs; ++i) {
    const uint32_t cf = static_cast<uint32_t>(i % kCfs);
    ASSERT_TRUE(bg.schedule_flush(cf, [&, cf, i] {
      if (in_flight[cf].fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      {
        std::lock_guard lk(mu);
        ran[cf].push_back(i);
      }
      in_flight[cf].fetch_sub(1);
    }));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bg.wait_for_flushes();
  done = true;
  resizer.join();
  EXPECT_EQ(overlaps.load(), 0);
  size_t total = 0;
  for (const auto& [cf, order] : ran) {
    total += order.size();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "cf " << cf;
  }
  EXPECT_EQ(total, static_cast<size_t>(kJobs));
  EXPECT_GE(bg.flush_threads(), 1u);
}

// The owner of a worker dropped by its last reference inside a flush job: the worker is shut
// down and destroyed on its own flush thread. The thread neither waits for itself nor for a
// later flush of the same column family (which waits for it), and runs what is left on its own.
TEST(FlushPool, WorkerDestroyedFromItsOwnFlushJob) {
  struct Owner {
    std::unique_ptr<BackgroundWorker> bg = std::make_unique<BackgroundWorker>(2, 1);
  };
  auto owner = std::make_shared<Owner>();
  BackgroundWorker& bg = *owner->bg;
  Gate gate;
  auto later = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Owner> weak = owner;
  ASSERT_TRUE(bg.schedule_flush(7, [held = owner, &gate]() mutable {
    gate.pass();
    held.reset();  // the last reference: the worker goes away here, on this thread
  }));
  ASSERT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
  for (uint32_t cf : {7u, 8u}) ASSERT_TRUE(bg.schedule_flush(cf, [later] { ++*later; }));
  owner.reset();
  gate.open = true;
  EXPECT_TRUE(eventually([&] { return weak.expired() && later->load() == 2; }));
}

struct EnvSet {
  EnvSet(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [n, v] : vars) {
      names.push_back(n);
      setenv(n, v, 1);
    }
  }
  ~EnvSet() {
    for (const char* n : names) unsetenv(n);
  }
  std::vector<const char*> names;
};

// A database's flush pool grows under a queue of flushes and shrinks back once idle; the data
// flushed meanwhile is all there after a reopen.
TEST(FlushPool, AutoTunerSizesTheDatabaseFlushPool) {
  EnvSet env({{"CORVANE_TUNER_TICK_SECS", "1"},
              {"CORVANE_TUNER_SCALE_DOWN_AFTER_SECS", "1"},
              {"CORVANE_TUNER_FLUSH_MIN", "1"},
              {"CORVANE_TUNER_FLUSH_MAX", "3"}});
  LogCapture logs("corvane::engine::background::auto_tuner");
  db::testing::TempDir dir;
  db::DbOptions o = db::testing::wal_options();
  o.max_background_flushes = 1;
  o.write_buffer_size = 64 << 10;
  auto db = db::testing::must_open(dir.path(), o);
  ASSERT_TRUE(db);
  auto& bg = db->background();
  ASSERT_EQ(bg.flush_threads(), 1u);

  // Blocked flushes of two unrelated column families keep the queue long while the tuner ticks:
  // the first thread runs a1; the second takes b1 and b2 as one batch; a2 waits behind a1 and
  // keeps the queue at 1, so the pool goes on to its maximum.
  Gate gate;
  ASSERT_TRUE(bg.schedule_flush(900, [&] { gate.pass(); }));
  ASSERT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
  for (uint32_t cf : {900, 901, 901}) ASSERT_TRUE(bg.schedule_flush(cf, [&] { gate.pass(); }));
  constexpr uint32_t kCf = version::kUserCfId;
  const std::string value(200, 'v');
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(db->put(kCf, fmt::format("key{:06}", i), value).ok());
  EXPECT_TRUE(eventually([&] { return bg.flush_threads() == 3; })) << bg.flush_threads();
  EXPECT_TRUE(eventually([&] { return logs.contains("[auto-tuner] flush: queue=1 ≥ scale_up_at=1, scaling 2 → 3"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(bg.flush_threads(), 3u);  // at its maximum

  gate.open = true;
  bg.wait_for_flushes();
  EXPECT_TRUE(eventually([&] { return bg.flush_threads() == 1; })) << bg.flush_threads();
  EXPECT_TRUE(eventually([&] { return logs.contains("[auto-tuner] flush: idle ≥ 1s, scaling 2 → 1"); }));
  EXPECT_EQ(gate.entered.load(), 4);
  // Every entry is in a table file or in the active memtable: no frozen memtable was dropped.
  for (const auto& st : db->collect_cf_stats())
    if (st.cf_id == kCf) {
      EXPECT_GT(st.sst_file_count, 0u);
      EXPECT_EQ(st.sst_entry_count + st.memtable_entry_count, 2000u);
    }

  db->close();
  db.reset();
  db = db::testing::must_open(dir.path(), o);
  ASSERT_TRUE(db);
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(db::testing::get_or_die(*db, kCf, fmt::format("key{:06}", i)), value);
  db->close();
}

}  // namespace
}  // namespace corvane::engine::background

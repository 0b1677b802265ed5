#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "db_test_util.h"
#include "metrics/families.h"
#include "metrics/registry.h"
#include "test_compaction.h"

namespace corvane::db {
namespace {

using testing::get_or_die;
using testing::must_open;
using testing::TempDir;
using testing::wal_options;

constexpr uint32_t kUser = engine::version::kUserCfId;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

TEST(DbOptionsFile, MissingMeansDefaultsInvalidFailsTheOpen) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"no file", nullptr, nullptr, true, ""},
      {"empty options table", "config.yaml", "options: {}\n", true, ""},
      {"bad yaml", "config.yaml", "options: [unclosed\n", false, "invalid options file"},
      {"wrong type", "config.yaml", "options:\n  write_buffer_size: lots\n", false, "write_buffer_size"},
      {"missing required", "config.yaml", "system_cf:\n  compression: Lz4Compression\n", false, "required key"},
      {"unknown variant", "config.json", "{\"compaction_style\": {\"Tiered\": {}}}", false, "Tiered"},
      {"duplicate key", "config.yaml", "options:\n  max_open_files: 1\n  max_open_files: 2\n", false, "duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_file(dir.sub(c.file), c.text);
    auto db = DbImpl::open(dir.path());
    EXPECT_EQ(db.ok(), c.ok) << (db.ok() ? "" : db.error().to_string());
    if (!db.ok()) {
      EXPECT_EQ(db.error().kind(), engine::DbErrorKind::kConfig);
      EXPECT_NE(db.error().to_string().find(c.error_part), std::string::npos) << db.error().to_string();
    }
  }
}

TEST(DbOptionsFile, YamlWinsOverJsonAndWriteSectionSetsSync) {
  TempDir dir;
  write_file(dir.sub("config.yaml"),
             "options:\n  level0_slowdown_writes_trigger: 5\n  write_sync: true\nwrite:\n  sync: true\n"
             "compaction_style:\n  Level:\n    max_level_sizes: []\n");
  write_file(dir.sub("config.json"), "{\"options\": {\"level0_slowdown_writes_trigger\": 9}}");
  auto db = DbImpl::open(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ((*db)->options().level0_slowdown_writes_trigger, 5u);
  EXPECT_TRUE((*db)->options().write.sync);
  EXPECT_TRUE(std::get<LevelStyle>((*db)->compaction_style()).max_level_sizes.empty());
  // The default directories lie under the root.
  EXPECT_EQ((*db)->paths().sst_dir, dir.path() + "/sst");
  EXPECT_EQ((*db)->paths().manifest_dir, dir.path() + "/manifest");
}

// A WAL write that fails is reported, its bytes never reach a replay, and later writes are
// durable in a fresh segment.
TEST(DbWalFailure, FailedGroupIsDiscardedAndLaterWritesSurvive) {
  for (WalFileOp op : {WalFileOp::kWrite, WalFileOp::kSync}) {
    SCOPED_TRACE(op == WalFileOp::kWrite ? "write" : "sync");
    TempDir dir;
    {
      auto db = must_open(dir.path(), wal_options(true));
      ASSERT_TRUE(db->put(kUser, "before", "1").ok());
      std::atomic<int> fail_once{1};
      set_wal_fault_injector([&](WalFileOp o) { return o == op && fail_once.fetch_sub(1) == 1; });
      auto st = db->put(kUser, "failed", "x");
      set_wal_fault_injector(nullptr);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), engine::DbErrorKind::kIo);
      EXPECT_EQ(get_or_die(*db, kUser, "failed"), std::nullopt);
      ASSERT_TRUE(db->put(kUser, "after", "2").ok());
      EXPECT_FALSE(db->wal_failure().has_value());
    }
    auto db = must_open(dir.path(), wal_options(true));
    EXPECT_EQ(get_or_die(*db, kUser, "before"), "1");
    EXPECT_EQ(get_or_die(*db, kUser, "failed"), std::nullopt);
    EXPECT_EQ(get_or_die(*db, kUser, "after"), "2");
  }
}

std::string dec(uint64_t v) { return std::to_string(v); }

TEST(DbCompareAndSet, ConditionalWriteCounterCountsEverySuccess) {
  TempDir dir;
  auto db = must_open(dir.path(), wal_options());
  ASSERT_TRUE(db->put(kUser, "counter", "0").ok());
  constexpr int kThreads = 32, kAttempts = 60;
  std::atomic<uint64_t> successes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        auto cur = db->get_with_seq(kUser, "counter");
        ASSERT_TRUE(cur.ok());
        uint64_t v = std::stoull(cur->first.value_or("0"));
        WriteBatch b;
        b.cond_put(kUser, "counter", dec(v + 1), 0, engine::WriteCondition(engine::WriteCondition::IfSeqEquals{cur->second}));
        auto r = db->conditional_write(std::move(b));
        if (r.ok()) {
          successes.fetch_add(1);
          EXPECT_EQ(r->prev_value, dec(v));
        } else {
          EXPECT_EQ(r.error().kind(), engine::DbErrorKind::kConditionFailed);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_GT(successes.load(), 0u);
  EXPECT_EQ(get_or_die(*db, kUser, "counter"), dec(successes.load()));
}

TEST(DbCompareAndSet, ConditionalEntryRules) {
  TempDir dir;
  auto db = must_open(dir.path(), std::nullopt);
  WriteBatch none;
  none.put(kUser, "a", "1");
  EXPECT_EQ(db->conditional_write(std::move(none)).error().detail(), "conditional_write requires a conditional entry");
  WriteBatch two;
  two.cond_put(kUser, "a", "1", 0, engine::WriteCondition::IfAbsent{});
  two.cond_put(kUser, "b", "1", 0, engine::WriteCondition::IfAbsent{});
  EXPECT_EQ(db->conditional_write(std::move(two)).error().detail(),
            "conditional_write requires exactly one conditional entry");
  WriteBatch cond;
  cond.cond_put(kUser, "a", "1", 0, engine::WriteCondition::IfAbsent{});
  EXPECT_EQ(db->write(std::move(cond)).error().detail(), "conditional batch must use conditional_write");
  // IfAbsent with plain entries: all written with consecutive sequences.
  WriteBatch ok;
  ok.cond_put(kUser, "k", "v", 0, engine::WriteCondition::IfAbsent{});
  ok.put(kUser, "p1", "x");
  ok.put(kUser, "p2", "y");
  auto r = db->conditional_write(std::move(ok));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->prev_found);
  EXPECT_EQ(get_or_die(*db, kUser, "p2"), "y");
  EXPECT_EQ(db->get_with_seq(kUser, "p2")->second, r->sequence + 2);
  // A deleted key is absent but keeps the tombstone's sequence.
  ASSERT_TRUE(db->del(kUser, "k").ok());
  WriteBatch present;
  present.cond_put(kUser, "k", "v2", 0, engine::WriteCondition::IfPresent{});
  auto failed = db->conditional_write(std::move(present));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().prev_found());
  EXPECT_EQ(failed.error().prev_seq(), db->latest_sequence());
}

TEST(DbCompareAndSet, ApplyBatchAppliersWithFlushesLoseNothingAfterReopen) {
  TempDir dir;
  DbOptions o;
  o.write_buffer_size = 16 * 1024;
  uint64_t total = 0;
  {
    auto db = must_open(dir.path(), o);
    {
      WriteBatch init;
      init.put(kUser, "counter", "0");
      ASSERT_TRUE(db->apply_batch(std::move(init)).ok());
    }
    std::atomic<uint64_t> successes{0};
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
      while (!stop.load()) {
        EXPECT_TRUE(db->flush(kUser).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          auto cur = db->get_with_seq(kUser, "counter");
          ASSERT_TRUE(cur.ok());
          uint64_t v = std::stoull(cur->first.value_or("0"));
          WriteBatch b;
          b.cond_put(kUser, "counter", dec(v + 1), 0, engine::WriteCondition::IfValueEquals{dec(v)});
          b.put(kUser, fmt::format("log-{}-{}", t, i), dec(v + 1));
          auto r = db->apply_batch(std::move(b));
          ASSERT_TRUE(r.ok()) << r.error().to_string();
          if (r->kind == ApplyOutcome::Kind::ConditionHeld) successes.fetch_add(1);
        }
      });
    for (auto& t : ts) t.join();
    stop.store(true);
    flusher.join();
    total = successes.load();
    EXPECT_EQ(get_or_die(*db, kUser, "counter"), dec(total));
    ASSERT_TRUE(db->flush_before_close().ok());
    db->close();
  }
  auto db = must_open(dir.path(), o);
  EXPECT_EQ(get_or_die(*db, kUser, "counter"), dec(total));
}

// The sample value of the first exposition line that starts with `series`.
double metric_value(const std::string& text, const std::string& series) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(line.rfind(' ') + 1));
    pos = end + 1;
  }
  return -1;
}

TEST(DbStall, WritesSlowThenBlockAndResumeWhenCompactionRuns) {
  TempDir dir;
  write_file(dir.sub("config.yaml"),
             "options:\n  write_buffer_size: 8192\n  level0_slowdown_writes_trigger: 2\n"
             "  level0_stop_writes_trigger: 4\n  level0_file_num_compaction_trigger: 1\n");
  DbImpl::OpenArgs args;
  args.compaction_paused = true;
  auto opened = DbImpl::open(dir.path(), std::move(args));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto db = *opened;
  db->background().set_compaction_handler(
      [weak = std::weak_ptr<DbImpl>(db)](const engine::background::CompactionRequest& r) {
        if (auto d = weak.lock()) testing::compact_level0(*d, r.cf_id);
      });
  const double stall_before = metrics::lsm_write_stall_micros_total().get().value();
  std::atomic<uint64_t> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      ASSERT_TRUE(db->put(kUser, fmt::format("k{:08}", i), std::string(200, 'v')).ok());
      written.fetch_add(1);
    }
  });
  // Wait for the block: level 0 at the stop trigger and no progress.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint64_t last = 0;
  bool blocked = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t now = written.load();
    if (db->uncompacted_l0_files(kUser) >= 4 && now == last) {
      blocked = true;
      break;
    }
    last = now;
  }
  if (!blocked) {
    stop.store(true);
    db->background().resume_compaction();
    writer.join();
    FAIL() << "writes never blocked; level-0 files: " << db->uncompacted_l0_files(kUser) << " written " << written.load();
  }
  std::string text = metrics::global_registry().render();
  EXPECT_GE(metric_value(text, "corvane_lsm_l0_files{cf=\"1\"}"), 4.0);
  EXPECT_GT(metric_value(text, "corvane_lsm_write_stall_micros_total"), stall_before);
  // Compaction runs: writes go on.
  db->background().resume_compaction();
  uint64_t at_resume = written.load();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (written.load() < at_resume + 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(written.load(), at_resume + 100);
  stop.store(true);
  writer.join();
  db->close();
}

}  // namespace
}  // namespace corvane::db

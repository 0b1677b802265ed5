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
using testing::SteadyWriter;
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

// The same settings in each format give the same options; the format follows the file name.
TEST(DbOptionsFile, YamlJsonAndIniGiveEqualOptions) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"config.yaml",
       "create_if_missing: true\nsst_dir: /tmp/corvane-sst-x\nunknown_top: 1\n"
       "options:\n  write_buffer_size: 4096\n  compression: ZstdCompression\n  optimize_filters_for_hits: false\n"
       "  graph_sst_size_tier_ratio: 1.5\n  graph_sst_compaction_strategy: size_tiered\n  max_open_files: 7\n"
       "  not_a_key: zzz\n"
       "user_cf:\n  level_compaction_dynamic_size: true\n  target_file_size: 1048576\n  compression: NoCompression\n"
       "write:\n  sync: true\n"
       "compaction_style:\n  Universal:\n    max_file_count: 12\n    max_total_size: 999\n"},
      {"config.json",
       R"({"create_if_missing": true, "sst_dir": "/tmp/corvane-sst-x", "unknown_top": 1,
           "options": {"write_buffer_size": 4096, "compression": "ZstdCompression",
                       "optimize_filters_for_hits": false, "graph_sst_size_tier_ratio": 1.5,
                       "graph_sst_compaction_strategy": "size_tiered", "max_open_files": 7, "not_a_key": "zzz"},
           "user_cf": {"level_compaction_dynamic_size": true, "target_file_size": 1048576,
                       "compression": "NoCompression"},
           "write": {"sync": true},
           "compaction_style": {"Universal": {"max_file_count": 12, "max_total_size": 999}}})"},
      {"config.ini",
       "create_if_missing = true\nsst_dir = /tmp/corvane-sst-x\nunknown_top = 1\n"
       "[options]\nwrite_buffer_size = 4096\ncompression = ZstdCompression\noptimize_filters_for_hits = false\n"
       "graph_sst_size_tier_ratio = 1.5\ngraph_sst_compaction_strategy = size_tiered\nmax_open_files = 7\n"
       "not_a_key = zzz\n"
       "[user_cf]\nlevel_compaction_dynamic_size = true\ntarget_file_size = 1048576\ncompression = NoCompression\n"
       "[write]\nsync = true\n"
       "[compaction_style.Universal]\nmax_file_count = 12\nmax_total_size = 999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_file(dir.sub(c.file), c.text);
    auto loaded = load_options_file(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value());
    const LoadedOptions& l = **loaded;
    EXPECT_EQ(l.path, dir.sub(c.file));
    const DbOptions& o = l.options;
    const DbOptions d;
    EXPECT_TRUE(o.create_if_missing);
    EXPECT_EQ(o.sst_dir, "/tmp/corvane-sst-x");
    EXPECT_EQ(o.wal_dir, std::nullopt);
    EXPECT_EQ(o.write_buffer_size, 4096u);
    EXPECT_EQ(o.compression, CompressionType::ZstdCompression);
    EXPECT_FALSE(o.optimize_filters_for_hits);
    EXPECT_DOUBLE_EQ(o.graph_sst_size_tier_ratio, 1.5);
    EXPECT_EQ(o.graph_sst_compaction_strategy, GraphSstCompactionStrategy::SizeTiered);
    EXPECT_EQ(o.max_open_files, 7);
    EXPECT_EQ(o.max_write_buffer_number, d.max_write_buffer_number);  // absent keys keep defaults
    EXPECT_TRUE(o.user_cf.level_compaction_dynamic_size);
    EXPECT_EQ(o.user_cf.target_file_size, 1048576u);
    EXPECT_EQ(o.user_cf.compression, CompressionType::NoCompression);
    EXPECT_DOUBLE_EQ(o.user_cf.level_multiplier, 10.0);
    EXPECT_DOUBLE_EQ(o.system_cf.level_multiplier, 0.0);  // no section: built-in record
    EXPECT_TRUE(o.write.sync);
    const auto* u = std::get_if<UniversalStyle>(&l.compaction_style);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->max_file_count, 12u);
    EXPECT_EQ(u->max_total_size, 999u);
  }
}

TEST(DbOptionsFile, MalformedIniFailsTheOpenWithItsError) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"syntax", "[options\nwrite_buffer_size = 1\n", "line 1"},
      {"no equals sign", "[options]\nwrite_buffer_size\n", "line 2"},
      {"duplicate key", "[options]\nmax_open_files = 1\nmax_open_files = 2\n", "duplicate"},
      {"wrong type", "[options]\nwrite_buffer_size = lots\n", "write_buffer_size"},
      {"not a bool", "[write]\nsync = yes\n", "sync"},
      {"missing required", "[system_cf]\ncompression = Lz4Compression\n", "required key"},
      {"empty value", "wal_dir =\n", "wal_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.sub("config.ini"), c.text);
    auto db = DbImpl::open(dir.path());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), engine::DbErrorKind::kConfig);
    const std::string text = db.error().to_string();
    EXPECT_NE(text.find("invalid options file " + dir.sub("config.ini")), std::string::npos) << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
  }
  // An empty section changes nothing, and "config.json" is read before "config.ini".
  TempDir dir;
  write_file(dir.sub("config.ini"), "[options]\n");
  auto only_ini = load_options_file(dir.path());
  ASSERT_TRUE(only_ini.ok()) << only_ini.error().to_string();
  EXPECT_EQ((*only_ini)->options.write_buffer_size, DbOptions().write_buffer_size);
  write_file(dir.sub("config.ini"), "[options\n");
  write_file(dir.sub("config.json"), "{\"options\": {\"write_buffer_size\": 8192}}");
  auto db = DbImpl::open(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ((*db)->options().write_buffer_size, 8192u);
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

// When the log cannot move to a fresh segment after a failed write, every later write fails
// with the same error until the database is reopened; the reopen recovers every write that was
// acknowledged before the failure.
TEST(DbWalFailure, FailedRotationMakesTheErrorStickyUntilReopen) {
  TempDir dir;
  {
    auto db = must_open(dir.path(), wal_options(true));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->put(kUser, "k" + std::to_string(i), "v" + std::to_string(i)).ok());
    // Segment files cannot be created and every fsync fails: the first failed write still moves
    // to the segment made ahead of time, the second finds none and cannot make one.
    set_wal_fault_injector([](WalFileOp o) { return o == WalFileOp::kSync || o == WalFileOp::kCreate; });
    auto first = db->put(kUser, "failed", "x");
    ASSERT_FALSE(first.ok());
    EXPECT_FALSE(db->wal_failure().has_value());
    auto st = db->put(kUser, "failed2", "x");
    set_wal_fault_injector(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), engine::DbErrorKind::kIo);
    ASSERT_TRUE(db->wal_failure().has_value());
    EXPECT_NE(db->wal_failure()->find("recovery failed"), std::string::npos) << *db->wal_failure();
    // The seam no longer fails anything, yet each kind of write keeps failing with the sticky error.
    for (int i = 0; i < 3; ++i) {
      auto later = db->put(kUser, "later" + std::to_string(i), "y");
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.error().kind(), engine::DbErrorKind::kIo);
      EXPECT_NE(later.error().to_string().find("WAL unusable after an earlier failure"), std::string::npos)
          << later.error().to_string();
    }
    EXPECT_FALSE(db->del(kUser, "k0").ok());
    WriteBatch b;
    b.put(kUser, "batched", "z");
    EXPECT_FALSE(db->write(std::move(b)).ok());
    EXPECT_EQ(get_or_die(*db, kUser, "failed"), std::nullopt);
    EXPECT_EQ(get_or_die(*db, kUser, "later0"), std::nullopt);
    EXPECT_EQ(get_or_die(*db, kUser, "k0"), "v0");
  }
  auto db = must_open(dir.path(), wal_options(true));
  EXPECT_FALSE(db->wal_failure().has_value());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get_or_die(*db, kUser, "k" + std::to_string(i)), "v" + std::to_string(i));
  EXPECT_EQ(get_or_die(*db, kUser, "failed"), std::nullopt);
  EXPECT_EQ(get_or_die(*db, kUser, "failed2"), std::nullopt);
  EXPECT_EQ(get_or_die(*db, kUser, "later0"), std::nullopt);
  EXPECT_EQ(get_or_die(*db, kUser, "batched"), std::nullopt);
  EXPECT_TRUE(db->put(kUser, "after_restart", "1").ok());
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
  SteadyWriter writer(*db, kUser);
  // Wait for the block: level 0 at the stop trigger and no progress.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint64_t last = 0;
  bool blocked = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t now = writer.written();
    if (db->uncompacted_l0_files(kUser) >= 4 && now == last) {
      blocked = true;
      break;
    }
    last = now;
  }
  if (!blocked) {
    db->background().resume_compaction();
    writer.stop();
    FAIL() << "writes never blocked; level-0 files: " << db->uncompacted_l0_files(kUser) << " written " << writer.written();
  }
  std::string text = metrics::global_registry().render();
  EXPECT_GE(metric_value(text, "corvane_lsm_l0_files{cf=\"1\"}"), 4.0);
  EXPECT_GT(metric_value(text, "corvane_lsm_write_stall_micros_total"), stall_before);
  // Compaction runs: writes go on.
  db->background().resume_compaction();
  uint64_t at_resume = writer.written();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer.written() < at_resume + 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(writer.written(), at_resume + 100);
  writer.stop();
  db->close();
}

}  // namespace
}  // namespace corvane::db

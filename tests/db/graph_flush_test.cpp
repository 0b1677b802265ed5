// Graph column families in the local database: the flush entry points (manual, piggyback, before
// close), the due test of the graph flush timer, and truncation. Point reads of a graph column
// family see only its memtables, so rows still in memory read back and flushed ones do not.
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/version/version_set_test_util.h"
#include "db/db_impl.h"
#include "db_test_util.h"
#include "support/scoped_env.h"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using engine::DbErrorKind;
using engine::version::testing::LogCapture;
using engine::version::VersionEdit;
using testing::get_or_die;
using testing::must_open;
using testing::TempDir;

constexpr uint32_t kUser = engine::version::kUserCfId;

// Stands in for graph storage: writes each memtable as one key-value table in the family's
// directory, all installed by one synced edit.
class TableFlusher : public GraphFlusher {
 public:
  DbStatus flush(DbImpl& db, const ColumnFamilyHandle& cf, const std::vector<std::shared_ptr<MemTable>>& memtables,
                 const FlushMarks& marks) override {
    ++calls;
    if (fail) return DbError::io("disk full");
    auto& vs = *db.version_set();
    VersionEdit edit;
    edit.cf_id = cf->id();
    edit.cf_type = cf->type();
    marks.apply_to(edit);
    for (const auto& m : memtables) {
      const uint64_t number = vs.new_file_number();
      const std::string path = engine::sst::table_file_path_in(db.paths().sst_dir, number, false, cf->dir());
      fs::create_directories(fs::path(path).parent_path());
      engine::sst::testing::Entries kv;
      for (const engine::MemEntry* e = m->first_entry(); e != nullptr; e = e->next())
        kv.emplace_back(engine::make_internal_key(e->user_key(), e->sequence(), e->type()), std::string(e->value()));
      edit.add_files.emplace_back(0, engine::sst::testing::build_table(path, number, kv));
    }
    edit.next_file_number = vs.next_file_number();
    return vs.log_and_apply({std::move(edit)}, true);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

class CountingVlogs : public ValueLogRegistry {
 public:
  std::shared_ptr<ValueLog> get(uint32_t, std::optional<uint32_t>) override { return nullptr; }
  SyncCounts sync_all() override {
    ++syncs;
    return {2, 0};
  }
  std::atomic<int> syncs{0};
};

using corvane::testing::ScopedEnv;

class GraphFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // Closed here, so that the background threads end before the last handle goes.
  void TearDown() override {
    if (db_) db_->close();
  }

  // A new database in a new directory, with one graph column family "g:people".
  void fresh() {
    if (db_) db_->close();
    db_.reset();
    dir_ = std::make_unique<TempDir>();
    DbImpl::OpenArgs args;
    args.options = options_;
    args.vlogs = vlogs_;
    auto db = DbImpl::open(dir_->path(), std::move(args));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = *db;
    graph_ = add_graph("people");
  }

  uint32_t add_graph(const std::string& name) {
    auto cf = db_->create_column_family_with_type("g:" + name, {}, kCfTypeGraph);
    EXPECT_TRUE(cf.ok());
    return cf.ok() ? (*cf)->id() : 0;
  }
  std::shared_ptr<TableFlusher> install_flusher() {
    auto f = std::make_shared<TableFlusher>();
    db_->set_graph_flusher(f);
    return f;
  }
  // Frozen memtables of a family, queued or picked.
  size_t frozen(uint32_t cf) {
    auto snap = db_->memtables().snapshot();
    auto it = snap->find(cf);
    return it == snap->end() ? 0 : it->second->frozen.size() + it->second->picked.size();
  }
  size_t table_files(uint32_t cf) {
    size_t n = 0;
    for (const auto& level : db_->current_version(cf)->levels()) n += level.size();
    return n;
  }

  DbOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<CountingVlogs> vlogs_ = std::make_shared<CountingVlogs>();
  std::shared_ptr<DbImpl> db_;
  uint32_t graph_ = 0;
};

TEST_F(GraphFlushTest, GraphIdsAreASnapshotOfGraphFamilies) {
  auto before = db_->graph_cf_ids();
  EXPECT_EQ(*before, std::set<uint32_t>{graph_});
  uint32_t other = add_graph("places");
  EXPECT_EQ(*before, std::set<uint32_t>{graph_});
  EXPECT_EQ(*db_->graph_cf_ids(), (std::set<uint32_t>{graph_, other}));
}

TEST_F(GraphFlushTest, ManualFlushNeedsAGraphFlusherAndKeepsRowsUntilThen) {
  uint32_t empty = add_graph("places");
  EXPECT_TRUE(db_->flush(empty).ok());  // nothing to write: no flusher needed
  EXPECT_EQ(frozen(empty), 0u);

  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
  auto st = db_->flush(graph_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kUnavailable);
  EXPECT_NE(st.error().detail().find("no graph flusher is installed"), std::string::npos) << st.error().detail();
  EXPECT_EQ(frozen(graph_), 1u);
  EXPECT_EQ(table_files(graph_), 0u);
  EXPECT_EQ(get_or_die(*db_, graph_, "\x06row"), "v");

  auto flusher = install_flusher();
  ASSERT_TRUE(db_->flush(graph_).ok());
  EXPECT_EQ(flusher->calls.load(), 1);
  EXPECT_EQ(frozen(graph_), 0u);
  EXPECT_EQ(table_files(graph_), 1u);
}

TEST_F(GraphFlushTest, BackgroundFlushOfAFullGraphMemtableGoesToTheGraphFlusher) {
  options_.write_buffer_size = 4096;
  fresh();
  auto fill = [&](char tag) {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(db_->put(graph_, fmt::format("\x06{}{:04}", tag, i), std::string(100, 'v')).ok());
    db_->background().wait_for_flushes();
  };
  LogCapture logs("corvane::db::db_impl");
  fill('a');
  EXPECT_TRUE(logs.contains("[DB] graph flush error: Unavailable: graph flush of cf="));
  EXPECT_GT(frozen(graph_), 0u);
  EXPECT_EQ(table_files(graph_), 0u);

  auto flusher = install_flusher();
  fill('b');
  EXPECT_GT(flusher->calls.load(), 0);
  EXPECT_GT(table_files(graph_), 0u);
}

TEST_F(GraphFlushTest, PiggybackFlushRunsBetweenTheGroupHooks) {
  struct Case {
    const char* name;
    bool data, hooks, fails;
    int before, after, flushes;
    size_t frozen_after, files_after;
  };
  const Case cases[] = {
      {"empty memtable is released at once", false, true, false, 1, 0, 0, 0, 0},
      {"flush with hooks", true, true, false, 1, 1, 1, 0, 1},
      {"flush without hooks", true, false, false, 0, 0, 1, 0, 1},
      {"failed flush skips the after-hook", true, true, true, 1, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto flusher = install_flusher();
    flusher->fail = c.fails;
    std::atomic<int> before{0}, after{0};
    if (c.hooks) db_->register_graph_flush_hooks("people", [&] { ++before; }, [&] { ++after; });
    if (c.data) ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
    LogCapture logs("corvane::db::db_impl");
    db_->piggyback_graph_flush(graph_);
    EXPECT_EQ(before.load(), c.before);
    EXPECT_EQ(after.load(), c.after);
    EXPECT_EQ(flusher->calls.load(), c.flushes);
    EXPECT_EQ(frozen(graph_), c.frozen_after);
    EXPECT_EQ(table_files(graph_), c.files_after);
    if (c.fails)
      EXPECT_TRUE(logs.contains(fmt::format("[DB] piggyback graph flush cf={} failed: IO error: disk full", graph_)));
    if (c.fails) EXPECT_EQ(get_or_die(*db_, graph_, "\x06row"), "v");  // still in memory
  }
}

TEST_F(GraphFlushTest, DueGraphFamiliesBySizeOrDelay) {
  struct Case {
    const char* min_bytes;
    const char* delay_secs;
    bool due;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},  // 16 MiB, 60 s
      {"1", nullptr, true},
      {"+1", nullptr, true},
      {"x", nullptr, false},  // malformed: the default
      {nullptr, "0", true},
  };
  uint32_t empty = add_graph("places");
  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
  ASSERT_TRUE(db_->put(kUser, "k", "v").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.min_bytes ? c.min_bytes : "-", c.delay_secs ? c.delay_secs : "-"));
    ScopedEnv a("CORVANE_GRAPH_MIN_FLUSH_BYTES", c.min_bytes);
    ScopedEnv b("CORVANE_GRAPH_MAX_FLUSH_DELAY_SECS", c.delay_secs);
    EXPECT_EQ(db_->due_graph_flush_cfs(), c.due ? std::vector<uint32_t>{graph_} : std::vector<uint32_t>{});
  }
  (void)empty;
}

TEST_F(GraphFlushTest, KeyValueFlushTakesDueGraphFamiliesAlong) {
  auto flusher = install_flusher();
  ScopedEnv a("CORVANE_GRAPH_MIN_FLUSH_BYTES", "1");
  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
  ASSERT_TRUE(db_->put(kUser, "k", "v").ok());
  ASSERT_TRUE(db_->flush(kUser).ok());
  EXPECT_EQ(flusher->calls.load(), 1);
  EXPECT_EQ(table_files(graph_), 1u);
  EXPECT_TRUE(db_->due_graph_flush_cfs().empty());
}

TEST_F(GraphFlushTest, FlushBeforeCloseFlushesGraphFamiliesAndSyncsValueLogs) {
  auto flusher = install_flusher();
  ScopedEnv a("CORVANE_GRAPH_MIN_FLUSH_BYTES", "1");  // would be due: closing flushes nothing along
  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
  ASSERT_TRUE(db_->put(kUser, "k", "v").ok());
  LogCapture logs("corvane::db::db_impl");
  ASSERT_TRUE(db_->flush_before_close().ok());
  EXPECT_TRUE(logs.contains(fmt::format("[DB] close: flushing active memtable cf={}", kUser)));
  EXPECT_TRUE(logs.contains(fmt::format("[DB] close: flushing graph cf={}", graph_)));
  EXPECT_TRUE(logs.contains("[DB] vlog sync-on-close: 2 store(s) synced, 0 failed"));
  EXPECT_EQ(flusher->calls.load(), 1);
  EXPECT_EQ(table_files(graph_), 1u);
  EXPECT_EQ(table_files(kUser), 1u);

  db_->close();
  const int syncs = vlogs_->syncs.load();
  EXPECT_TRUE(db_->flush_before_close().ok());
  EXPECT_EQ(vlogs_->syncs.load(), syncs);  // closed: nothing to do
}

TEST_F(GraphFlushTest, FailedFlushBeforeCloseIsLoggedAndValueLogsStillSync) {
  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());
  LogCapture logs("corvane::db::db_impl");
  auto st = db_->flush_before_close();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(logs.contains("[DB] flush before close failed: Unavailable: graph flush of cf="));
  EXPECT_EQ(vlogs_->syncs.load(), 1);
  EXPECT_EQ(get_or_die(*db_, graph_, "\x06row"), "v");
}

TEST_F(GraphFlushTest, TruncationRemovesEveryFileAndResetsTheDeleteSource) {
  auto flusher = install_flusher();
  ASSERT_TRUE(db_->put(graph_, "\x06" "a", "1").ok());
  ASSERT_TRUE(db_->flush(graph_).ok());
  ASSERT_TRUE(db_->put(graph_, "\x06" "b", "2").ok());
  ASSERT_TRUE(db_->flush(graph_).ok());
  ASSERT_TRUE(db_->put(graph_, "\x06" "c", "3").ok());  // still in memory: flushed by the truncation
  auto cf = *db_->cf_handle(graph_);
  {
    std::lock_guard lk(cf->delete_source_mutex());
    cf->delete_source().insert(std::nullopt, 42);
  }
  const uint64_t old_gen = cf->delete_source_gen();

  LogCapture logs("corvane::db::db_impl");
  ASSERT_TRUE(db_->truncate_graph_cf(graph_).ok());
  EXPECT_TRUE(logs.contains(fmt::format("[DB] truncate_graph_cf cf={}: removed 3 file(s), delete source reset", graph_)));
  EXPECT_EQ(table_files(graph_), 0u);
  EXPECT_TRUE(cf->delete_source().empty());
  const uint64_t gen = cf->delete_source_gen();
  EXPECT_GT(gen, old_gen);
  EXPECT_TRUE(fs::exists(engine::version::delete_source_path(db_->paths().sst_dir, gen, cf->dir())));

  db_->close();
  db_.reset();
  db_ = must_open(dir_->path(), DbOptions{});
  ASSERT_TRUE(db_);
  auto reopened = *db_->cf_handle(graph_);
  EXPECT_EQ(table_files(graph_), 0u);
  EXPECT_EQ(reopened->delete_source_gen(), gen);
  EXPECT_TRUE(reopened->delete_source().empty());
}

// After a crash the log gives back only what no table holds: rows a graph flush wrote keep
// their sequences, and rows a truncation removed stay removed.
TEST_F(GraphFlushTest, CrashAfterGraphFlushOrTruncationReplaysOnlyWhatNoTableHolds) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool rows_survive;
  };
  const std::vector<Case> cases = {
      {"manual flush", [this] { ASSERT_TRUE(db_->flush(graph_).ok()); }, true},
      {"piggyback flush",
       [this] {
         ScopedEnv a("CORVANE_GRAPH_MIN_FLUSH_BYTES", "1");
         ASSERT_TRUE(db_->put(kUser, "k", "v").ok());
         ASSERT_TRUE(db_->flush(kUser).ok());
         ASSERT_EQ(table_files(graph_), 1u);
       },
       true},
      {"truncation", [this] { ASSERT_TRUE(db_->truncate_graph_cf(graph_).ok()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_ = testing::wal_options(true);
    fresh();
    install_flusher();
    ASSERT_TRUE(db_->put(graph_, "\x06" "a", "1").ok());
    ASSERT_TRUE(db_->put(graph_, "\x06" "b", "2").ok());
    const uint64_t seq_a = db_->get_with_seq(graph_, "\x06" "a")->second;
    c.act();
    ASSERT_TRUE(db_->put(graph_, "\x06" "c", "3").ok());
    const uint64_t seq_c = db_->get_with_seq(graph_, "\x06" "c")->second;
    // A crash: the memtables are lost, the log and the tables stay.
    db_.reset();
    DbImpl::OpenArgs args;
    args.options = options_;
    auto reopened = DbImpl::open(dir_->path(), std::move(args));
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    db_ = *reopened;
    // Flushed rows live in the family's tables only; the replay leaves them there.
    EXPECT_EQ(db_->max_seq_in_memtables(graph_, "\x06" "a"), std::nullopt);
    EXPECT_EQ(db_->max_seq_in_memtables(graph_, "\x06" "b"), std::nullopt);
    auto in_tables = db_->max_seq_in_ssts(graph_, "\x06" "a");
    ASSERT_TRUE(in_tables.ok());
    EXPECT_EQ(*in_tables, c.rows_survive ? std::optional<uint64_t>(seq_a) : std::nullopt);
    EXPECT_EQ(get_or_die(*db_, graph_, "\x06" "b"), std::nullopt);
    auto cc = db_->get_with_seq(graph_, "\x06" "c");
    ASSERT_TRUE(cc.ok());
    EXPECT_EQ(cc->first, "3");
    EXPECT_EQ(cc->second, seq_c);
  }
}

TEST_F(GraphFlushTest, ScanDefersAGraphFamilyUntilItsFlushConfigIsRegistered) {
  options_.level0_file_num_compaction_trigger = 2;
  fresh();
  install_flusher();
  for (const char* k : {"\x06" "a", "\x06" "b"}) {
    ASSERT_TRUE(db_->put(graph_, k, "v").ok());
    ASSERT_TRUE(db_->flush(graph_).ok());
  }
  ASSERT_EQ(table_files(graph_), 2u);
  EXPECT_EQ(db_->schedule_compaction_scan("tick"), 1u);
  db_->register_graph_flush_config("places", {});
  EXPECT_EQ(db_->schedule_compaction_scan("tick"), 1u);  // another group's configuration
  db_->register_graph_flush_config("people", {});
  EXPECT_EQ(db_->schedule_compaction_scan("tick"), 0u);
}

// Counts the fsyncs of the MANIFEST.
class SyncCountingFile : public engine::WritableFile {
 public:
  Status append(std::string_view d) override {
    data += d;
    return Status();
  }
  Status flush() override { return Status(); }
  Status sync() override {
    ++syncs;
    return Status();
  }
  Status close() override { return Status(); }
  std::string data;
  int syncs = 0;
};

TEST_F(GraphFlushTest, TruncationOfAnEmptyFamilyIsOneSyncedEdit) {
  auto file = std::make_unique<SyncCountingFile>();
  SyncCountingFile* raw = file.get();
  db_->version_set()->replace_manifest_for_testing(
      std::make_unique<engine::version::ManifestWriter>(std::move(file), 0, "counting"));
  LogCapture logs("corvane::db::db_impl");
  ASSERT_TRUE(db_->truncate_graph_cf(graph_).ok());
  EXPECT_TRUE(logs.contains(fmt::format("[DB] truncate_graph_cf cf={}: removed 0 file(s), delete source reset", graph_)));
  EXPECT_EQ(raw->syncs, 1);
  EXPECT_FALSE(raw->data.empty());
  auto cf = *db_->cf_handle(graph_);
  EXPECT_NE(cf->delete_source_gen(), 0u);
}

TEST_F(GraphFlushTest, TruncationStopsAtAFailedFlush) {
  ASSERT_TRUE(db_->put(graph_, "\x06row", "v").ok());  // no flusher: the flush fails
  auto cf = *db_->cf_handle(graph_);
  auto st = db_->truncate_graph_cf(graph_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kUnavailable);
  EXPECT_EQ(cf->delete_source_gen(), 0u);
  EXPECT_EQ(get_or_die(*db_, graph_, "\x06row"), "v");
}

}  // namespace
}  // namespace corvane::db

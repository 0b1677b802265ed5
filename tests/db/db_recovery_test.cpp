// Restart after flushes and crashes: every acknowledged write comes back exactly once and under
// the sequence it was acknowledged with.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "db/db_internal.h"
#include "db_test_util.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_writer.h"
#include "engine/wal/wal_rotation.h"

namespace corvane::db {
namespace {

using namespace testing;
namespace fs = std::filesystem;
constexpr uint32_t kUser = engine::version::kUserCfId;

std::string enc(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
uint64_t dec(const std::optional<std::string>& s) {
  uint64_t v = 0;
  if (s && s->size() == 8) std::memcpy(&v, s->data(), 8);
  return v;
}

uint32_t counter_cf(DbImpl& db, const std::string& name = "counter") {
  if (auto id = db.cf_id_by_name(name)) return *id;
  auto cf = db.create_column_family(name, CfOptions{std::make_shared<engine::U64AddOperator>()});
  EXPECT_TRUE(cf.ok());
  return cf.ok() ? (*cf)->id() : 0;
}

DbImpl::OpenArgs counter_args(DbOptions o) {
  DbImpl::OpenArgs args;
  args.options = std::move(o);
  args.merge_operators["counter"] = std::make_shared<engine::U64AddOperator>();
  args.merge_operators["counter2"] = std::make_shared<engine::U64AddOperator>();
  return args;
}

std::shared_ptr<DbImpl> open_counters(const std::string& path, DbOptions o = wal_options(true)) {
  auto db = DbImpl::open(path, counter_args(std::move(o)));
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  return db.ok() ? *db : nullptr;
}

// The ways a memtable leaves memory before the crash. Each then writes +10 and crashes: the
// reopened counter must read 11, and every key keeps its sequence.
TEST(DbRecovery, MergeFlushMergeCrashReadsEachOperandOnce) {
  struct Case {
    const char* name;
    std::function<void(DbImpl&, uint32_t)> flush;
  };
  const std::vector<Case> cases = {
      {"Db::flush", [](DbImpl& db, uint32_t cf) { ASSERT_TRUE(db.flush(cf).ok()); }},
      {"force_flush_cfs", [](DbImpl& db, uint32_t cf) { ASSERT_TRUE(db.force_flush_cfs({cf}).ok()); }},
      // A second family keeps the segment alive: only the per-family mark can tell the
      // flushed operand from the unflushed one.
      {"flush with another family unflushed",
       [](DbImpl& db, uint32_t cf) {
         uint32_t other = counter_cf(db, "counter2");
         ASSERT_TRUE(db.merge(other, "c", enc(100)).ok());
         ASSERT_TRUE(db.flush(cf).ok());
       }},
      // A full memtable switched by the write path.
      {"memtable switch",
       [](DbImpl& db, uint32_t cf) {
         for (int i = 0; i < 400; ++i) ASSERT_TRUE(db.put(cf, fmt::format("pad{:04}", i), std::string(200, 'p')).ok());
         ASSERT_TRUE(db.flush(cf).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DbOptions o = wal_options(true);
    o.write_buffer_size = 32 * 1024;
    uint64_t acked_seq = 0;
    {
      auto db = open_counters(dir.path(), o);
      ASSERT_TRUE(db);
      uint32_t cf = counter_cf(*db);
      ASSERT_TRUE(db->merge(cf, "c", enc(1)).ok());
      c.flush(*db, cf);
      ASSERT_TRUE(db->merge(cf, "c", enc(10)).ok());
      auto state = db->get_with_seq(cf, "c");
      ASSERT_TRUE(state.ok());
      EXPECT_EQ(dec(state->first), 11u);
      acked_seq = state->second;
      // Dropped without close: a crash as far as the memtables are concerned.
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto db = open_counters(dir.path(), o);
      ASSERT_TRUE(db);
      uint32_t cf = counter_cf(*db);
      auto state = db->get_with_seq(cf, "c");
      ASSERT_TRUE(state.ok());
      EXPECT_EQ(dec(state->first), 11u) << "reopen " << reopen;
      EXPECT_EQ(state->second, acked_seq) << "reopen " << reopen;
      if (auto other = db->cf_id_by_name("counter2")) EXPECT_EQ(dec(get_or_die(*db, *other, "c")), 100u);
    }
  }
}

TEST(DbRecovery, MergeThenCleanCloseReadsOneAfterReopen) {
  TempDir dir;
  {
    auto db = open_counters(dir.path());
    uint32_t cf = counter_cf(*db);
    ASSERT_TRUE(db->merge(cf, "c", enc(1)).ok());
    ASSERT_TRUE(db->flush_before_close().ok());
  }
  for (int reopen = 0; reopen < 3; ++reopen) {
    auto db = open_counters(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(dec(get_or_die(*db, counter_cf(*db), "c")), 1u) << "reopen " << reopen;
    // Each clean close flushes again; nothing may be counted twice.
    ASSERT_TRUE(db->flush_before_close().ok());
  }
}

// After a crash every key carries the sequence it was acknowledged with, so a compare-and-set
// built from a read before the crash behaves as it would have without one.
TEST(DbRecovery, SequencesSurviveReplayAndCompareAndSetStaysExact) {
  TempDir dir;
  std::map<std::string, uint64_t> acked;
  uint64_t old_seq_of_a = 0;
  {
    auto db = must_open(dir.path(), wal_options(true));
    // Interleave writes of two families so that sequences of one family are not contiguous.
    auto cf2 = db->create_column_family("other", CfOptions{});
    ASSERT_TRUE(cf2.ok());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(db->put(kUser, "k" + std::to_string(i % 5), "v" + std::to_string(i)).ok());
      ASSERT_TRUE(db->put((*cf2)->id(), "x", std::to_string(i)).ok());
      if (i == 7) ASSERT_TRUE(db->flush((*cf2)->id()).ok());
    }
    ASSERT_TRUE(db->put(kUser, "a", "old").ok());
    old_seq_of_a = db->get_with_seq(kUser, "a")->second;
    ASSERT_TRUE(db->put(kUser, "a", "new").ok());
    WriteBatch b;
    b.put(kUser, "b1", "1");
    b.del(kUser, "k0");
    b.put(kUser, "b2", "2");
    ASSERT_TRUE(db->write(std::move(b)).ok());
    engine::WriteBatch cb;
    cb.cond_put(kUser, "c", "cas", 0, engine::WriteCondition::IfAbsent{});
    auto out = db->conditional_write(std::move(cb));
    ASSERT_TRUE(out.ok());
    for (std::string k : {"a", "b1", "b2", "c", "k0", "k1", "k2", "k3", "k4"}) acked[k] = db->get_with_seq(kUser, k)->second;
    EXPECT_EQ(acked["c"], out->sequence);
    EXPECT_EQ(acked["b2"], acked["b1"] + 2);
  }
  auto db = must_open(dir.path(), wal_options(true));
  for (const auto& [k, seq] : acked) EXPECT_EQ(db->get_with_seq(kUser, k)->second, seq) << k;
  // A compare-and-set against the older value's sequence must fail; against the newest, hold.
  engine::WriteBatch stale;
  stale.cond_put(kUser, "a", "overwrite", 0, engine::WriteCondition::IfSeqEquals{old_seq_of_a});
  auto r = db->conditional_write(std::move(stale));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), engine::DbErrorKind::kConditionFailed);
  EXPECT_EQ(get_or_die(*db, kUser, "a"), "new");
  engine::WriteBatch fresh;
  fresh.cond_put(kUser, "a", "cas2", 0, engine::WriteCondition::IfSeqEquals{acked["a"]});
  ASSERT_TRUE(db->conditional_write(std::move(fresh)).ok());
  EXPECT_EQ(get_or_die(*db, kUser, "a"), "cas2");
}

// A log written before records carried sequences still replays.
TEST(DbRecovery, LogRecordsWithoutSequencesStillReplay) {
  TempDir dir;
  uint32_t cf = 0;
  {
    auto db = open_counters(dir.path());
    cf = counter_cf(*db);
    ASSERT_TRUE(db->merge(cf, "c", enc(5)).ok());
    ASSERT_TRUE(db->flush_before_close().ok());
  }
  uint64_t top = 0;
  for (const auto& e : fs::directory_iterator(dir.sub("wal")))
    if (auto n = engine::parse_wal_file_name(e.path().filename().string())) top = std::max(top, *n);
  {
    auto f = engine::open_writable_file(dir.sub("wal/" + engine::wal_file_name(top + 1)), 4096, false);
    ASSERT_TRUE(f.ok());
    engine::LogWriter w(std::move(*f));
    WriteBatch b;
    b.merge(cf, "c", enc(2));
    b.put(kUser, "legacy", "yes");
    ASSERT_TRUE(w.add_record(b.rep()).ok());
    ASSERT_TRUE(w.sync().ok());
  }
  auto db = open_counters(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(dec(get_or_die(*db, cf, "c")), 7u);
  EXPECT_EQ(get_or_die(*db, kUser, "legacy"), "yes");
}

// A failed MANIFEST is sticky: no write is acknowledged after it.
TEST(DbRecovery, WritesFailOnceTheManifestFailed) {
  TempDir dir;
  auto db = must_open(dir.path(), wal_options());
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  // The next MANIFEST sync fails: the version set keeps the failure.
  class FailingSync : public engine::WritableFile {
   public:
    Status append(std::string_view) override { return Status(); }
    Status flush() override { return Status(); }
    Status sync() override { return absl::InternalError("fsync: Input/output error (os error 5)"); }
    Status close() override { return Status(); }
  };
  db->version_set()->replace_manifest_for_testing(
      std::make_unique<engine::version::ManifestWriter>(std::make_unique<FailingSync>(), 0, "failing"));
  auto st = db->flush(kUser);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(db->version_set()->manifest_failed());
  for (int path = 0; path < 6; ++path) {
    DbStatus w;
    switch (path) {
      case 0: w = db->put(kUser, "b", "2"); break;
      case 1: w = db->del(kUser, "a"); break;
      case 2: {
        WriteBatch b;
        b.put(kUser, "c", "3");
        b.put(kUser, "d", "4");
        w = db->write(std::move(b));
        break;
      }
      case 3: {
        engine::WriteBatch cb;
        cb.cond_put(kUser, "e", "5", 0, engine::WriteCondition::IfAbsent{});
        auto r = db->conditional_write(std::move(cb));
        if (!r.ok()) w = std::move(r).error();
        break;
      }
      case 4:
      case 5: {
        // The replicated apply paths write no WAL record; they must be refused all the same.
        WriteBatch b;
        b.put(kUser, "b", "2");
        auto r = path == 4 ? db->apply_batch(std::move(b)) : db->apply_batch_no_wal_at(std::move(b), 7, std::nullopt);
        if (!r.ok()) w = std::move(r).error();
        break;
      }
    }
    ASSERT_FALSE(w.ok()) << "path " << path;
    const std::string text = w.error().to_string();
    EXPECT_EQ(w.error().kind(), engine::DbErrorKind::kIo) << text;
    EXPECT_NE(text.find("MANIFEST unusable"), std::string::npos) << text;
    // One prefix, not two.
    EXPECT_EQ(text.find("IO error: ", 1), std::string::npos) << text;
  }
  EXPECT_EQ(get_or_die(*db, kUser, "b"), std::nullopt);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}
// Every regular file under root with its content.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// Offsets at which the MANIFEST's records start.
std::vector<uint64_t> record_starts(const std::string& path) {
  auto f = engine::open_sequential_file(path);
  EXPECT_TRUE(f.ok());
  engine::WalReader r(std::move(*f));
  std::vector<uint64_t> out;
  for (;;) {
    uint64_t start = r.last_record_end();
    auto rec = r.read_record();
    if (!rec.ok() || !rec->has_value()) break;
    out.push_back(start);
  }
  return out;
}

// A MANIFEST or CURRENT that cannot be trusted fails the open with Corruption naming the file,
// and the open changes nothing on disk: no table file moves to quarantine, no file is cut,
// rewritten or created.
TEST(DbRecovery, DamagedManifestOrCurrentFailsTheOpenAndTouchesNothing) {
  struct Case {
    const char* name;
    // Damages the directory; returns the text the error must contain.
    std::function<std::string(const std::string& root, const std::string& manifest, const std::string& table)> damage;
  };
  auto flip = [](const std::string& path, uint64_t at) {
    std::string m = slurp(path);
    m[at] = static_cast<char>(m[at] ^ 0x40);
    spit(path, m);
  };
  const std::vector<Case> cases = {
      {"empty MANIFEST",
       [](auto&, auto& m, auto&) {
         fs::resize_file(m, 0);
         return m;
       }},
      {"zero-filled MANIFEST",
       [](auto&, auto& m, auto&) {
         spit(m, std::string(fs::file_size(m), '\0'));
         return m;
       }},
      {"garbage MANIFEST",
       [](auto&, auto& m, auto&) {
         std::string g(fs::file_size(m), 'x');
         for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>((i * 131 + 7) % 251);
         spit(m, g);
         return m + " at offset 0";
       }},
      {"first record cut short: the cut would start at offset 0",
       [](auto&, auto& m, auto&) {
         fs::resize_file(m, 12);
         return m + " at offset 0";
       }},
      {"last complete record damaged, its full length present",
       [&](auto&, auto& m, auto&) {
         const uint64_t last = record_starts(m).back();
         flip(m, last + engine::kHeaderSize + 1);
         return m + " at offset " + std::to_string(last);
       }},
      {"record in the middle damaged",
       [&](auto&, auto& m, auto&) {
         const auto starts = record_starts(m);
         flip(m, starts[starts.size() / 2] + engine::kHeaderSize);
         return m + " at offset " + std::to_string(starts[starts.size() / 2]);
       }},
      {"CURRENT names a table file",
       [](auto& root, auto&, auto& table) {
         spit(root + "/CURRENT", "../sst/" + fs::path(table).filename().string() + "\n");
         return std::string("CURRENT");
       }},
      {"CURRENT holds an absolute path",
       [](auto& root, auto&, auto& table) {
         spit(root + "/CURRENT", table + "\n");
         return std::string("CURRENT");
       }},
      {"CURRENT names a MANIFEST through a parent directory",
       [](auto& root, auto&, auto&) {
         spit(root + "/CURRENT", "MANIFEST-000001/../../sst\n");
         return std::string("CURRENT");
       }},
      {"CURRENT without digits", [](auto& root, auto&, auto&) {
         spit(root + "/CURRENT", "MANIFEST-\n");
         return std::string("CURRENT");
       }},
      {"CURRENT with letters", [](auto& root, auto&, auto&) {
         spit(root + "/CURRENT", "MANIFEST-00000a\n");
         return std::string("CURRENT");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto db = must_open(dir.path(), wal_options(true));
      ASSERT_TRUE(db);
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(kUser, fmt::format("k{:03}", i), std::to_string(round)).ok());
        ASSERT_TRUE(db->flush(kUser).ok());
      }
      ASSERT_TRUE(db->flush_before_close().ok());
    }
    const std::string manifest = dir.sub("manifest/MANIFEST-000001");
    std::string table;
    for (const auto& e : fs::directory_iterator(dir.sub("sst")))
      if (e.path().extension() == ".sst") table = e.path().string();
    ASSERT_FALSE(table.empty());
    const std::string expected = c.damage(dir.path(), manifest, table);
    const auto before = tree(dir.path());
    DbImpl::OpenArgs args;
    args.options = wal_options(true);
    auto db = DbImpl::open(dir.path(), std::move(args));
    ASSERT_FALSE(db.ok());
    const std::string text = db.error().to_string();
    EXPECT_EQ(db.error().kind(), engine::DbErrorKind::kCorruption) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text << "\n  expected to contain: " << expected;
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir.sub("sst/quarantine")) && !fs::is_empty(dir.sub("sst/quarantine")));
  }
}

// The one damage that is tolerated: a last record cut short by the end of the file.
TEST(DbRecovery, ManifestTailCutByTheEndOfTheFileIsDropped) {
  TempDir dir;
  {
    auto db = must_open(dir.path(), wal_options(true));
    ASSERT_TRUE(db->put(kUser, "a", "1").ok());
    ASSERT_TRUE(db->flush_before_close().ok());
  }
  const std::string manifest = dir.sub("manifest/MANIFEST-000001");
  const uint64_t last = record_starts(manifest).back();
  fs::resize_file(manifest, fs::file_size(manifest) - 2);
  auto db = must_open(dir.path(), wal_options(true));
  ASSERT_TRUE(db);
  EXPECT_EQ(get_or_die(*db, kUser, "a"), "1");
  EXPECT_GE(fs::file_size(manifest), last);
}

}  // namespace
}  // namespace corvane::db

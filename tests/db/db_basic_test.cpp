#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "db_test_util.h"
#include "engine/version/version_set.h"

namespace corvane::db {
namespace {

using testing::get_or_die;
using testing::must_open;
using testing::TempDir;
using testing::wal_options;

constexpr uint32_t kUser = engine::version::kUserCfId;

TEST(DbBasic, PutGetDeleteAndMultiGet) {
  TempDir dir;
  auto db = must_open(dir.path(), wal_options());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  ASSERT_TRUE(db->put(kUser, "b", "2").ok());
  ASSERT_TRUE(db->del(kUser, "a").ok());
  EXPECT_EQ(get_or_die(*db, kUser, "a"), std::nullopt);
  EXPECT_EQ(get_or_die(*db, kUser, "b"), "2");
  auto mg = db->multi_get(kUser, {"a", "b", "c"});
  ASSERT_TRUE(mg.ok());
  EXPECT_EQ((*mg)[0], std::nullopt);
  EXPECT_EQ((*mg)[1], "2");
  EXPECT_EQ((*mg)[2], std::nullopt);
  auto unknown = db->get(77, "a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), engine::DbErrorKind::kUnknownColumnFamily);
  EXPECT_TRUE(db->multi_get(77, {}).ok());
  EXPECT_EQ(db->put(77, "k", "v").error().detail(), "unknown CF");
  WriteBatch b;
  b.put(7, "k", "v");
  EXPECT_EQ(db->write(std::move(b)).error().detail(), "unknown CF 7");
}

TEST(DbBasic, NotImplementedOperationsAndTtl) {
  TempDir dir;
  auto db = must_open(dir.path(), std::nullopt);
  EXPECT_EQ(db->delete_range(kUser, "a", "z").error().detail(),
            "delete_range is not implemented: range deletion semantics are unsupported");
  EXPECT_EQ(db->compact_range(7, 0, std::string_view("abc"), std::nullopt).error().detail(),
            "manual compact_range is not implemented for cf=7 level=0 begin_len=3 end_len=0");
  ASSERT_TRUE(db->put(kUser, "k", "old").ok());
  ASSERT_TRUE(db->put_with_ttl(kUser, "k", "new", 1).ok());  // expired long ago
  EXPECT_EQ(get_or_die(*db, kUser, "k"), std::nullopt);
  EXPECT_FALSE(db->raft_handle().has_value());
  auto it = db->iter(999, std::nullopt);
  it->seek_to_first();
  EXPECT_FALSE(it->valid());
}

TEST(DbBasic, WalReplayRestoresWritesAndRaisesSequences) {
  TempDir dir;
  uint64_t seq_before = 0;
  {
    auto db = must_open(dir.path(), wal_options(true));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(kUser, "k" + std::to_string(i), "v" + std::to_string(i)).ok());
    ASSERT_TRUE(db->del(kUser, "k5").ok());
    seq_before = db->latest_sequence();
    // no flush, no close: the log alone must bring everything back
  }
  auto db = must_open(dir.path(), wal_options(true));
  EXPECT_GE(db->latest_sequence(), seq_before);
  EXPECT_EQ(get_or_die(*db, kUser, "k7"), "v7");
  EXPECT_EQ(get_or_die(*db, kUser, "k5"), std::nullopt);
  // New writes get sequences above every replayed one and win.
  ASSERT_TRUE(db->put(kUser, "k7", "new").ok());
  EXPECT_EQ(get_or_die(*db, kUser, "k7"), "new");
}

TEST(DbBasic, FlushWritesTablesAndSurvivesReopenWithoutWal) {
  TempDir dir;
  DbOptions o;
  o.write_buffer_size = 64 * 1024;  // many switches
  {
    auto db = must_open(dir.path(), o);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(db->put(kUser, fmt::format("key{:06}", i), std::string(40, 'x')).ok());
    ASSERT_TRUE(db->del(kUser, "key000010").ok());
    ASSERT_TRUE(db->flush_before_close().ok());
    db->close();
    db->close();  // twice is harmless
  }
  auto db = must_open(dir.path(), o);
  EXPECT_GT(db->current_version(kUser)->files(0).size(), 1u);
  EXPECT_EQ(get_or_die(*db, kUser, "key004999"), std::string(40, 'x'));
  EXPECT_EQ(get_or_die(*db, kUser, "key000010"), std::nullopt);
  auto it = db->iter(kUser, std::nullopt);
  size_t n = 0;
  for (it->seek_to_first(); it->valid(); (void)it->next()) ++n;
  EXPECT_EQ(n, 4999u);
  // A put after the reopen shadows the table value.
  ASSERT_TRUE(db->put(kUser, "key000001", "fresh").ok());
  EXPECT_EQ(get_or_die(*db, kUser, "key000001"), "fresh");
  auto seq = db->get_with_seq(kUser, "key000002");
  ASSERT_TRUE(seq.ok());
  EXPECT_GT(seq->second, 0u);
}

TEST(DbBasic, WalSegmentsFlushedBeforeAreNotReplayedOverNewerData) {
  TempDir dir;
  {
    auto db = must_open(dir.path(), wal_options());
    ASSERT_TRUE(db->put(kUser, "k", "1").ok());
    ASSERT_TRUE(db->flush(kUser).ok());
    ASSERT_TRUE(db->put(kUser, "other", "x").ok());
    ASSERT_TRUE(db->flush(kUser).ok());
    ASSERT_TRUE(db->put(kUser, "k", "2").ok());
  }
  {
    auto db = must_open(dir.path(), wal_options());
    EXPECT_EQ(get_or_die(*db, kUser, "k"), "2");
    ASSERT_TRUE(db->flush(kUser).ok());
  }
  auto db = must_open(dir.path(), wal_options());
  EXPECT_EQ(get_or_die(*db, kUser, "k"), "2");
  EXPECT_EQ(get_or_die(*db, kUser, "other"), "x");
}

TEST(DbBasic, UnusableWalDirectoryFailsTheOpen) {
  TempDir dir;
  DbOptions o = wal_options();
  o.wal_dir = dir.sub("not-a-dir");
  std::ofstream(dir.sub("not-a-dir")) << "file";
  auto db = DbImpl::open(dir.sub("db"), DbImpl::OpenArgs{o, {}, nullptr, nullptr, false});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), engine::DbErrorKind::kIo);
}

TEST(DbBasic, ColumnFamiliesWithPinnedIds) {
  TempDir dir;
  auto db = must_open(dir.path(), wal_options());
  auto id = db->create_column_family_with_id(40, "forty", {}, kCfTypeKv);
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, 40u);
  EXPECT_EQ(db->cf_id_by_name("forty"), 40u);
  auto again = db->create_column_family_with_id(40, "forty", {}, kCfTypeKv);
  ASSERT_TRUE(again.ok());
  auto clash = db->create_column_family_with_id(40, "other", {}, kCfTypeKv);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind(), engine::DbErrorKind::kColumnFamilyExists);
  auto moved = db->create_column_family_with_id(41, "forty", {}, kCfTypeKv);
  EXPECT_FALSE(moved.ok());
  auto dup = db->create_column_family("forty", {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), engine::DbErrorKind::kColumnFamilyExists);
  ASSERT_TRUE(db->put(40, "x", "y").ok());
  ASSERT_TRUE(db->flush(40).ok());
  ASSERT_TRUE(db->drop_column_family(40).ok());
  EXPECT_FALSE(db->cf_id_by_name("forty").has_value());
  EXPECT_FALSE(db->get(40, "x").ok());
}

TEST(DbBasic, MergeOperandsResolveAcrossMemtablesAndTables) {
  TempDir dir;
  auto db = must_open(dir.path(), wal_options());
  auto cf = db->create_column_family("counters", CfOptions{std::make_shared<engine::U64AddOperator>()});
  ASSERT_TRUE(cf.ok());
  uint32_t id = (*cf)->id();
  auto enc = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  ASSERT_TRUE(db->put(id, "c", enc(10)).ok());
  ASSERT_TRUE(db->merge(id, "c", enc(5)).ok());
  ASSERT_TRUE(db->flush(id).ok());
  ASSERT_TRUE(db->merge(id, "c", enc(7)).ok());
  EXPECT_EQ(get_or_die(*db, id, "c"), enc(22));
  EXPECT_EQ(db->merge(kUser, "c", "x").error().detail(), "CF id 1 does not have merge operator");
  // Without an operator the newest operand is the value, for point reads and iterators alike,
  // over no base, over a base, over another operand, and from the tables as from memory.
  auto iter_value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = db->iter(kUser, std::nullopt);
    it->seek(key);
    if (!it->valid() || it->key() != key || !it->value()) return std::nullopt;
    return std::string(*it->value());
  };
  auto merge_user = [&](std::string_view key, std::string_view operand) {
    WriteBatch b;
    b.merge(kUser, key, operand);
    ASSERT_TRUE(db->write(std::move(b)).ok());
  };
  merge_user("m", "op1");
  ASSERT_TRUE(db->put(kUser, "p", "base").ok());
  merge_user("p", "opp");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "memtable" : "table");
    EXPECT_EQ(get_or_die(*db, kUser, "m"), "op1");
    EXPECT_EQ(iter_value("m"), "op1");
    EXPECT_EQ(get_or_die(*db, kUser, "p"), "opp");
    EXPECT_EQ(iter_value("p"), "opp");
    if (round == 0) {
      merge_user("m", "op0");
      merge_user("m", "op1");
      ASSERT_TRUE(db->flush(kUser).ok());
    }
  }
  merge_user("m", "op2");
  EXPECT_EQ(get_or_die(*db, kUser, "m"), "op2");
  EXPECT_EQ(iter_value("m"), "op2");
}

TEST(DbBasic, StorageStatisticsFollowFlushes) {
  TempDir dir;
  auto db = must_open(dir.path(), std::nullopt);
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  ASSERT_TRUE(db->put(kUser, "b", "2").ok());
  auto find = [&](const std::vector<CfStats>& all) {
    for (const auto& s : all)
      if (s.cf_id == kUser) return s;
    return CfStats{};
  };
  auto before = find(db->collect_cf_stats());
  EXPECT_EQ(before.memtable_entry_count, 2u);
  EXPECT_EQ(before.sst_file_count, 0u);
  ASSERT_TRUE(db->flush(kUser).ok());
  auto after = find(db->collect_cf_stats());
  EXPECT_EQ(after.memtable_entry_count, 0u);
  EXPECT_EQ(after.sst_file_count, 1u);
  EXPECT_EQ(after.sst_entry_count, 2u);
  EXPECT_GT(after.sst_total_bytes, 0u);
  EXPECT_EQ(after.cf_name, "cf_user");
}

TEST(DbBasic, SnapshotsCountRegistrations) {
  TempDir dir;
  auto db = must_open(dir.path(), std::nullopt);
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  uint64_t s1 = db->snapshot();
  uint64_t s2 = db->snapshot();
  EXPECT_EQ(s1, s2);
  db->release_snapshot(s1);
  EXPECT_EQ(db->oldest_snapshot(), s1);
  db->release_snapshot(s1);
  EXPECT_EQ(db->oldest_snapshot(), UINT64_MAX);
  ASSERT_TRUE(db->put(kUser, "a", "2").ok());
  auto old = db->get_at(kUser, "a", s1);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, "1");
}

TEST(DbBasic, ConcurrentWritersAllLand) {
  TempDir dir;
  DbOptions o = wal_options();
  o.write_buffer_size = 256 * 1024;
  auto db = must_open(dir.path(), o);
  constexpr int kThreads = 16, kPer = 500;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        auto k = fmt::format("t{}-{}", t, i);
        DbStatus st = (i % 3 == 0) ? db->put(kUser, k, k) : [&] {
          WriteBatch b;
          b.put(kUser, k, k);
          return db->write(std::move(b));
        }();
        if (!st.ok()) failures.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPer; i += 37) EXPECT_EQ(get_or_die(*db, kUser, fmt::format("t{}-{}", t, i)), fmt::format("t{}-{}", t, i));
}

// Writers queued together, with the log synced and not: a member naming an unknown column
// family fails alone, batches over two column families and single puts land, every entry takes
// exactly one sequence, and the log holds exactly the writes that succeeded.
class MixedWriteGroups : public ::testing::TestWithParam<bool> {};

TEST_P(MixedWriteGroups, FailOnlyTheirBadMembers) {
  const bool sync = GetParam();
  TempDir dir;
  constexpr uint32_t kOther = 40, kMissing = 77;
  constexpr int kThreads = 24, kPer = 300;
  std::atomic<uint64_t> entries{0};
  std::atomic<int> wrong{0};
  uint64_t start = 0;
  {
    auto db = must_open(dir.path(), wal_options(sync));
    ASSERT_TRUE(db->create_column_family_with_id(kOther, "other", {}, kCfTypeKv).ok());
    start = db->latest_sequence();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          auto k = fmt::format("t{}-{}", t, i);
          WriteBatch b;
          switch (i % 4) {
            case 0:
              if (!db->put(kUser, k, k).ok()) wrong.fetch_add(1);
              else entries.fetch_add(1);
              continue;
            case 1:
              b.put(kUser, k, k);
              b.put(kOther, k, k);
              break;
            case 2:
              b.put(kUser, k, k);
              b.put(kMissing, k, k);
              break;
            default:
              b.put(kOther, k, k);
              break;
          }
          const uint64_t n = b.count();
          DbStatus st = db->write(std::move(b));
          if (i % 4 == 2) {
            if (st.ok() || st.error().detail() != fmt::format("unknown CF {}", kMissing)) wrong.fetch_add(1);
          } else if (!st.ok()) {
            wrong.fetch_add(1);
          } else {
            entries.fetch_add(n);
          }
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(db->latest_sequence() - start, entries.load());
    db->close();
  }
  auto db = must_open(dir.path(), wal_options());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPer; ++i) {
      auto k = fmt::format("t{}-{}", t, i);
      const bool in_user = i % 4 == 0 || i % 4 == 1, in_other = i % 4 == 1 || i % 4 == 3;
      ASSERT_EQ(get_or_die(*db, kUser, k), in_user ? std::optional<std::string>(k) : std::nullopt) << k;
      ASSERT_EQ(get_or_die(*db, kOther, k), in_other ? std::optional<std::string>(k) : std::nullopt) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(DbBasic, MixedWriteGroups, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Synced") : std::string("Unsynced"); });

}  // namespace
}  // namespace corvane::db

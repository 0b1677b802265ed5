// The database counts the table bytes its flushes and compactions write.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "db_test_util.h"

namespace corvane::db::testing {
namespace {

constexpr uint32_t kUser = engine::version::kUserCfId;

TEST(TableWriteStats, CountFlushedAndCompactedTableBytes) {
  TempDir dir;
  DbOptions o = wal_options();
  o.level0_file_num_compaction_trigger = 3;
  auto db = must_open(dir.path(), o, /*compaction_paused=*/true);
  ASSERT_TRUE(db);
  auto user = [&] {
    for (const auto& s : db->collect_cf_stats())
      if (s.cf_id == kUser) return s;
    return CfStats{};
  };
  // Three overlapping level-0 files.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(db->put(kUser, fmt::format("key{:05}", i * 3 + round % 2), fmt::format("value-{}-{}", round, i)).ok());
    ASSERT_TRUE(db->flush(kUser).ok());
  }
  auto w = db->table_write_stats();
  EXPECT_EQ(w.flushes, 3u);
  EXPECT_EQ(w.flush_bytes, user().sst_total_bytes);
  EXPECT_EQ(w.compactions, 0u);
  EXPECT_EQ(w.compaction_bytes, 0u);

  db->background().resume_compaction();
  ASSERT_TRUE(db->background().request_compaction({kUser, "test"}));
  for (int i = 0; i < 2000 && (db->table_write_stats().compactions == 0 || user().sst_file_count != 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w = db->table_write_stats();
  EXPECT_EQ(w.compactions, 1u);
  EXPECT_EQ(user().sst_file_count, 1u);
  EXPECT_EQ(w.compaction_bytes, user().sst_total_bytes);  // one merged output file
  EXPECT_EQ(w.flushes, 3u);
  db->close();
}

}  // namespace
}  // namespace corvane::db::testing

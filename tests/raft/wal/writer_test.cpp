#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "io/fault_file_system.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace corvane::raft::wal {
namespace {

using io::FaultFileSystem;
using io::FsOp;
using testing::TempDir;

std::shared_ptr<RaftWal> open_wal(const TempDir& dir, FaultFileSystem* fs, bool no_fsync = false,
                                  bool no_io_thread = false) {
  auto wal = RaftWal::open(dir.path(), no_fsync, no_io_thread, OpenOptions{fs});
  EXPECT_TRUE(wal.ok()) << wal.error().to_string();
  return wal.ok() ? *wal : nullptr;
}

LogEntry entry(uint64_t index, uint64_t term, std::string payload) { return LogEntry{term, index, std::move(payload)}; }

engine::DbStatus append_durable(RaftWal& wal, uint64_t shard, std::vector<LogEntry> entries) {
  auto seq = wal.append_entries(shard, entries);
  if (!seq.ok()) return std::move(seq).error();
  wal.submit();
  return wal.wait_durable(*seq);
}

bool wait_for_size(const std::string& path, uint64_t size) {
  for (int i = 0; i < 400; ++i) {
    if (testing::file_size(path) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(WriterTest, ConcurrentShardsShareFlushes) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  constexpr int kShards = 16, kPerShard = 50;
  std::vector<std::thread> threads;
  for (int s = 0; s < kShards; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 1; i <= kPerShard; ++i) {
        ASSERT_TRUE(append_durable(*wal, s, {entry(i, 1, "\x00payload")}).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LT(wal->sync_count(), static_cast<uint64_t>(kShards * kPerShard));
  auto replay = wal->replay();
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->size(), static_cast<size_t>(kShards));
  for (const auto& [shard, r] : *replay) EXPECT_EQ(r.entries.size(), static_cast<size_t>(kPerShard));
}

TEST(WriterTest, SubmitWithNothingStagedIsDurableOnceEarlierRecordsAre) {
  TempDir dir;
  auto wal = open_wal(dir, nullptr);
  EXPECT_TRUE(wal->wait_durable(wal->submit()).ok());
  ASSERT_TRUE(append_durable(*wal, 1, {entry(1, 1, "a")}).ok());
  EXPECT_TRUE(wal->wait_durable(wal->submit()).ok());
}

TEST(WriterTest, FailedFsyncFailsItsBatchThenRecovers) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  const std::string seg = dir.file("000001.log");
  ASSERT_TRUE(append_durable(*wal, 1, {entry(1, 1, "first")}).ok());
  const uint64_t synced = testing::file_size(seg);

  fs.fail(FsOp::kSync, ".log");
  auto b1 = wal->append_entries(1, std::vector<LogEntry>{entry(2, 1, "lost")});
  auto b2 = wal->append_entries(2, std::vector<LogEntry>{entry(1, 1, "lost too")});
  ASSERT_TRUE(b1.ok() && b2.ok());
  wal->submit();
  for (uint64_t s : {*b1, *b2}) {
    auto st = wal->wait_durable(s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().detail(), kWaitFailedText);
    EXPECT_EQ(st.error().kind(), engine::DbErrorKind::kIo);
  }
  // The writer is re-established on the segment cut back to the last flushed length.
  EXPECT_TRUE(wait_for_size(seg, synced)) << testing::file_size(seg) << " vs " << synced;
  EXPECT_FALSE(wal->writer_dead());

  ASSERT_TRUE(append_durable(*wal, 1, {entry(2, 1, "second")}).ok());
  auto replay = wal->replay();
  ASSERT_TRUE(replay.ok()) << replay.error().to_string();
  ASSERT_EQ(replay->at(1).entries.size(), 2u);
  EXPECT_EQ(replay->at(1).entries[1].payload, "second");
  EXPECT_EQ(replay->count(2), 0u);
}

TEST(WriterTest, FailedReopenKillsTheWriter) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  ASSERT_TRUE(append_durable(*wal, 1, {entry(1, 1, "first")}).ok());
  fs.fail(FsOp::kSync, ".log");
  fs.fail(FsOp::kOpen, ".log");
  EXPECT_FALSE(append_durable(*wal, 1, {entry(2, 1, "x")}).ok());
  for (int i = 0; i < 400 && !wal->writer_dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(wal->writer_dead());
  const uint64_t size = testing::file_size(dir.file("000001.log"));
  auto st = append_durable(*wal, 1, {entry(2, 1, "y")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), kWriterDeadText);
  // Nothing more lands behind the batch that could not be cut back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::file_size(dir.file("000001.log")), size);
}

TEST(WriterTest, FailedWriteFailsQueuedAndStagedRecords) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  const std::string seg = dir.file("000001.log");
  ASSERT_TRUE(append_durable(*wal, 1, {entry(1, 1, "first")}).ok());
  const uint64_t synced = testing::file_size(seg);
  // A torn write: part of the batch reaches the file before the error.
  fs.fail(FsOp::kWrite, ".log", 1, 0, 10);
  auto st = append_durable(*wal, 1, {entry(2, 1, "torn")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), kWaitFailedText);
  EXPECT_TRUE(wait_for_size(seg, synced));
  ASSERT_TRUE(append_durable(*wal, 1, {entry(2, 2, "again")}).ok());
  auto replay = wal->replay();
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->at(1).entries.size(), 2u);
  EXPECT_EQ(replay->at(1).entries[1].term, 2u);
}

TEST(WriterTest, InlineModeNeedsNoFsync) {
  TempDir dir;
  auto wal = RaftWal::open(dir.path(), false, true);
  ASSERT_FALSE(wal.ok());
  EXPECT_EQ(wal.error().kind(), engine::DbErrorKind::kInvalidArgument);
}

TEST(WriterTest, InlineModeWritesOnSubmitAndRecoversFromAFailedWrite) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs, true, true);
  auto seq = wal->append_entries(1, std::vector<LogEntry>{entry(1, 1, "a")});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(wal->submit(), *seq);
  EXPECT_TRUE(wal->wait_durable(*seq).ok());
  EXPECT_EQ(testing::file_size(dir.file("000001.log")), wal->active_bytes());

  fs.fail(FsOp::kWrite, ".log");
  auto st = append_durable(*wal, 1, {entry(2, 1, "b")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), kWaitFailedText);
  ASSERT_TRUE(append_durable(*wal, 1, {entry(2, 1, "c")}).ok());
  auto replay = wal->replay();
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->at(1).entries.size(), 2u);
  EXPECT_EQ(replay->at(1).entries[1].payload, "c");
}

// Owner-synced mode (the simulator's): submit writes, nothing is durable and no callback runs
// before the owner's sync; a failed sync fails what it covered and cuts the segment back.
TEST(WriterTest, OwnerSyncedModeIsDurableOnlyAtTheOwnersSync) {
  TempDir dir;
  FaultFileSystem fs;
  OpenOptions oo{&fs};
  oo.owner_syncs = true;
  EXPECT_FALSE(RaftWal::open(dir.path(), true, true, oo).ok()) << "owner_syncs with no_fsync";
  EXPECT_FALSE(RaftWal::open(dir.path(), false, false, oo).ok()) << "owner_syncs with an I/O thread";
  auto opened = RaftWal::open(dir.path(), false, true, oo);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto wal = *opened;
  const uint64_t syncs = fs.calls(FsOp::kSync);
  auto seq = wal->append_entries(1, std::vector<LogEntry>{entry(1, 1, "a")});
  ASSERT_TRUE(seq.ok());
  wal->submit();
  std::optional<engine::DbStatus> settled;
  wal->notify_durable(*seq, [&](engine::DbStatus st) { settled = std::move(st); });
  EXPECT_FALSE(settled.has_value()) << "settled before the owner's sync";
  EXPECT_EQ(fs.calls(FsOp::kSync), syncs);
  ASSERT_TRUE(wal->sync_now().ok());
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->ok());
  const uint64_t durable_bytes = wal->active_bytes();

  auto lost = wal->append_entries(1, std::vector<LogEntry>{entry(2, 1, "b")});
  ASSERT_TRUE(lost.ok());
  wal->submit();
  settled.reset();
  wal->notify_durable(*lost, [&](engine::DbStatus st) { settled = std::move(st); });
  fs.fail(FsOp::kSync, ".log");
  EXPECT_FALSE(wal->sync_now().ok());
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(settled->ok());
  EXPECT_EQ(testing::file_size(dir.file("000001.log")), durable_bytes);
  // A wait syncs by itself.
  ASSERT_TRUE(append_durable(*wal, 1, {entry(2, 1, "c")}).ok());
  auto replay = wal->replay();
  ASSERT_TRUE(replay.ok());
  ASSERT_EQ(replay->at(1).entries.size(), 2u);
  EXPECT_EQ(replay->at(1).entries[1].payload, "c");
}

TEST(WriterTest, HardStateIsRememberedEvenWhenTheWaitFails) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  fs.fail(FsOp::kSync, ".log");
  EXPECT_FALSE(wal->persist_hard_state(4, HardState{3, 2}).ok());
  EXPECT_EQ(wal->hard_state_of(4), (HardState{3, 2}));
  // A later record of a lower term never replaces it in memory.
  (void)wal->append_hard_state(4, HardState{2, 1});
  EXPECT_EQ(wal->hard_state_of(4), (HardState{3, 2}));
}

}  // namespace
}  // namespace corvane::raft::wal

namespace corvane::raft::wal {
namespace {

TEST(NotifyTest, CallbacksRunOnceWhenSettled) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  auto record = [&](engine::DbStatus st) {
    std::lock_guard lock(mu);
    outcomes.push_back(st.ok() ? "ok" : st.error().detail());
    cv.notify_all();
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return outcomes.size() >= n; });
  };
  auto a = wal->append_entries(1, std::vector<LogEntry>{entry(1, 1, "a")});
  wal->notify_durable(*a, record);
  wal->submit();
  ASSERT_TRUE(wait_for(1));
  wal->notify_durable(*a, record);  // already durable: runs at once
  ASSERT_TRUE(wait_for(2));

  fs.fail(FsOp::kSync, ".log");
  auto b = wal->append_entries(1, std::vector<LogEntry>{entry(2, 1, "b")});
  wal->notify_durable(*b, record);
  wal->submit();
  ASSERT_TRUE(wait_for(3));
  std::lock_guard lock(mu);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", kWaitFailedText}));
}

// A caller that learns of a failed flush while the I/O thread is still re-opening the segment
// (the Raft node does: it asks after submitting) hears of it only once the re-open is done, so
// the append it makes in answer is not failed along with the batch.
TEST(NotifyTest, FailureIsAnsweredAfterTheWriterIsReestablished) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  ASSERT_TRUE(append_durable(*wal, 1, {entry(1, 1, "a")}).ok());
  const uint64_t opens = fs.calls(FsOp::kOpen);
  fs.fail(FsOp::kSync, ".log");
  fs.slow(FsOp::kOpen, ".log", 300000);
  auto b = wal->append_entries(1, std::vector<LogEntry>{entry(2, 1, "b")});
  ASSERT_TRUE(b.ok());
  wal->submit();
  // The flush has failed and the re-open is under way.
  for (int i = 0; i < 1000 && fs.calls(FsOp::kOpen) == opens; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(fs.calls(FsOp::kOpen), opens);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<engine::DbStatus> failed;
  wal->notify_durable(*b, [&](engine::DbStatus st) {
    std::lock_guard lock(mu);
    failed = std::move(st);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed.has_value(); }));
  }
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().detail(), kWaitFailedText);
  fs.clear();
  EXPECT_TRUE(append_durable(*wal, 1, {entry(2, 1, "b again")}).ok());
}

}  // namespace
}  // namespace corvane::raft::wal

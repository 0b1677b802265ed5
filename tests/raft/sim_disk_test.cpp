// The simulator's disk: the production WAL over an in-memory file system whose crash keeps only
// what was synced (plus, at random, a torn part of the rest), replayed by the production replay.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "raft/sim/mem_file_system.h"
#include "raft/sim/sim.h"

namespace corvane::raft::sim {
namespace {

// Append, submit and wait, as the node does.
Status write(SimWal& disk, std::vector<LogEntry> entries) {
  auto seq = disk.append_entries(7, entries);
  if (!seq.ok()) return seq.status();
  disk.submit();
  return disk.wait_durable(*seq);
}

TEST(MemFileSystem, CrashKeepsSyncedDataAndDurableNames) {
  MemFileSystem fs;
  std::mt19937_64 rng(3);
  ASSERT_TRUE(fs.create_dirs("/d").ok());
  auto a = fs.open("/d/a", io::OpenMode::kAppend);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->write("synced").ok());
  ASSERT_TRUE((*a)->sync().ok());
  ASSERT_TRUE(fs.sync_dir("/d").ok());
  ASSERT_TRUE((*a)->write("-unsynced").ok());
  auto b = fs.open("/d/b", io::OpenMode::kAppend);  // never made durable in the directory
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*b)->write("x").ok());
  ASSERT_TRUE((*b)->sync().ok());
  EXPECT_EQ(fs.unsynced_bytes(), 9u);
  fs.crash(rng);
  EXPECT_FALSE(fs.stat("/d/b").ok());
  auto size = fs.stat("/d/a");
  ASSERT_TRUE(size.ok());
  EXPECT_GE(size->size, 6u);
  EXPECT_LE(size->size, 15u);
  auto r = fs.open("/d/a", io::OpenMode::kRead);
  ASSERT_TRUE(r.ok());
  std::string got(size->size, '\0');
  ASSERT_TRUE((*r)->read(got.data(), got.size()).ok());
  EXPECT_EQ(got, std::string("synced-unsynced").substr(0, size->size));
}

TEST(SimDisk, CrashLosesWhatWasNotFlushedAndKeepsWhatWas) {
  spdlog::set_level(spdlog::level::off);
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    SimWal disk(&rng);
    ASSERT_TRUE(disk.append_hard_state(7, HardState{2, 1}).ok());
    std::vector<LogEntry> first{LogEntry{"a", 2, 1}, LogEntry{"b", 2, 2}};
    ASSERT_TRUE(write(disk, first).ok());
    std::vector<LogEntry> second{LogEntry{"c", 2, 3}};
    ASSERT_TRUE(disk.append_entries(7, second).ok());
    disk.submit();  // written, never flushed
    disk.crash();
    ReplayedShard r = disk.replay(7);
    ASSERT_TRUE(disk.replay_status().ok()) << disk.replay_status();
    EXPECT_EQ(r.hard_state, (HardState{2, 1}));
    ASSERT_GE(r.entries.size(), 2u) << "seed " << seed;
    EXPECT_LE(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[1].data, "b");
    // Writing again after the restart lands after what survived.
    std::vector<LogEntry> next{LogEntry{"d", 3, r.entries.size() + 1}};
    ASSERT_TRUE(write(disk, next).ok());
    disk.crash();
    EXPECT_EQ(disk.replay(7).entries.back().data, "d");
  }
  spdlog::set_level(spdlog::level::info);
}

TEST(SimDisk, FailedFlushLosesItsRecords) {
  spdlog::set_level(spdlog::level::off);
  std::mt19937_64 rng(1);
  SimWal disk(&rng);
  std::vector<LogEntry> one{LogEntry{"a", 1, 1}};
  ASSERT_TRUE(write(disk, one).ok());
  disk.set_fail_next_sync(true);
  std::vector<LogEntry> two{LogEntry{"b", 1, 2}};
  EXPECT_FALSE(write(disk, two).ok());
  EXPECT_EQ(disk.replay(7).entries.size(), 1u);
  disk.crash();
  EXPECT_EQ(disk.replay(7).entries.size(), 1u);
  spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace corvane::raft::sim

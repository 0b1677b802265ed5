#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "io/fault_file_system.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace corvane::raft::wal {
namespace {

using io::FaultFileSystem;
using io::FsOp;
using testing::LogCapture;
using testing::TempDir;

std::shared_ptr<RaftWal> open_wal(const TempDir& dir, io::FileSystem* fs = nullptr) {
  auto wal = RaftWal::open(dir.path(), false, false, OpenOptions{fs});
  EXPECT_TRUE(wal.ok()) << wal.error().to_string();
  return wal.ok() ? *wal : nullptr;
}

void append(RaftWal& wal, uint64_t shard, uint64_t from, uint64_t to, uint64_t term, size_t payload = 16) {
  std::vector<LogEntry> es;
  for (uint64_t i = from; i <= to; ++i) es.push_back(LogEntry{term, i, std::string(payload, 'p')});
  auto seq = wal.append_entries(shard, es);
  ASSERT_TRUE(seq.ok());
  wal.submit();
  ASSERT_TRUE(wal.wait_durable(*seq).ok());
  wal.maybe_rotate();
}

size_t segment_files(const TempDir& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (parse_segment_file_name(e.path().filename().string())) ++n;
  }
  return n;
}

// ---- manifest --------------------------------------------------------------------------------

TEST(ManifestTest, TornTailIsCutAndBadRecordsSkipped) {
  TempDir dir;
  std::string bad = encode_floor_record(2, 50, 3);
  bad[5] ^= 1;
  testing::write_file(dir.file("FLOORS"), encode_floor_record(1, 10, 2) + bad + encode_floor_record(3, 7, 1) +
                                              encode_floor_record(1, 5, 9) + "\x01\x02");
  LogCapture logs;
  auto m = FloorManifest::load(io::posix_file_system(), dir.path());
  ASSERT_TRUE(m.ok());
  FloorMap floors = (*m)->snapshot();
  EXPECT_EQ(floors.size(), 2u);
  EXPECT_EQ(floors.at(1), (Floor{10, 2}));  // the lower later record does not win
  EXPECT_EQ(floors.at(3), (Floor{7, 1}));   // a record after the bad one still counts
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), 4 * kFloorRecordSize);
  EXPECT_TRUE(logs.contains("FLOORS has a torn tail: truncating 114 -> 112 bytes"));
}

TEST(ManifestTest, ThirtyByteFileIsCutToOneRecord) {
  TempDir dir;
  testing::write_file(dir.file("FLOORS"), encode_floor_record(4, 9, 1) + "zz");
  LogCapture logs;
  auto wal = open_wal(dir);
  EXPECT_EQ(wal->floor_of(4), 9u);
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), 28u);
  EXPECT_TRUE(logs.contains("[raft-wal] FLOORS has a torn tail: truncating 30 -> 28 bytes", spdlog::level::warn));
}

TEST(ManifestTest, EqualFloorLaterTermWinsAndEqualCandidateWritesNothing) {
  TempDir dir;
  testing::write_file(dir.file("FLOORS"), encode_floor_record(1, 10, 2) + encode_floor_record(1, 10, 3));
  auto m = FloorManifest::load(io::posix_file_system(), dir.path());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->snapshot().at(1), (Floor{10, 3}));
  EXPECT_EQ(*(*m)->record_floors({{1, Floor{10, 4}}}), 0u);
  EXPECT_EQ(*(*m)->record_floors({{1, Floor{11, 4}}, {2, Floor{1, 1}}}), 2u);
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), 4 * kFloorRecordSize);
}

TEST(ManifestTest, FailedAppendIsCutBackBeforeTheNext) {
  TempDir dir;
  FaultFileSystem fs;
  auto m = FloorManifest::load(&fs, dir.path());
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->record_floor(1, 10, 1).ok());
  fs.fail(FsOp::kSync, "FLOORS");
  EXPECT_FALSE((*m)->record_floor(2, 20, 1).ok());
  EXPECT_EQ((*m)->floor_index(2), 0u);
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), kFloorRecordSize);
  // A torn write whose cut also fails: the next append cuts first.
  fs.fail(FsOp::kWrite, "FLOORS", 1, 0, 13);
  fs.fail(FsOp::kTruncate, "FLOORS");
  EXPECT_FALSE((*m)->record_floor(2, 20, 1).ok());
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), kFloorRecordSize + 13);
  ASSERT_TRUE((*m)->record_floor(2, 20, 1).ok());
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), 2 * kFloorRecordSize);
  auto again = FloorManifest::load(io::posix_file_system(), dir.path());
  EXPECT_EQ((*again)->snapshot().at(2), (Floor{20, 1}));
}

TEST(ManifestTest, FailedDirectorySyncIsAFailedWrite) {
  TempDir dir;
  FaultFileSystem fs;
  auto m = FloorManifest::load(&fs, dir.path());
  ASSERT_TRUE(m.ok());
  fs.fail(FsOp::kSyncDir, "");
  EXPECT_FALSE((*m)->record_floor(1, 10, 1).ok());
  EXPECT_EQ((*m)->floor_index(1), 0u);
  EXPECT_TRUE((*m)->record_floor(1, 10, 1).ok());
  EXPECT_EQ((*m)->floor_index(1), 10u);
}

TEST(ManifestTest, CompactsPastFourMiB) {
  TempDir dir;
  auto m = FloorManifest::load(io::posix_file_system(), dir.path());
  ASSERT_TRUE(m.ok());
  constexpr uint64_t kShards = 1000;
  const uint64_t rounds = kFloorCompactBytes / kFloorRecordSize / kShards + 1;
  for (uint64_t i = 1; i <= rounds; ++i) {
    std::map<uint64_t, Floor> batch;
    for (uint64_t s = 0; s < kShards; ++s) batch[s] = Floor{i, 1};
    ASSERT_TRUE((*m)->record_floors(batch).ok());
  }
  EXPECT_EQ((*m)->size(), kShards * kFloorRecordSize);
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), kShards * kFloorRecordSize);
  EXPECT_EQ((*m)->snapshot().at(3).index, rounds);
}

// ---- truncation and queries --------------------------------------------------------------------

TEST(TruncateTest, RaisesFloorsOnlyUpwards) {
  TempDir dir;
  auto wal = open_wal(dir);
  ASSERT_TRUE(wal->persist_truncate(7, 100, 5).ok());
  EXPECT_EQ(testing::read_file(dir.file("FLOORS")), encode_floor_record(7, 100, 5));
  EXPECT_EQ(wal->marker_of(7), 100u);
  ASSERT_TRUE(wal->persist_truncate(7, 100, 5).ok());
  ASSERT_TRUE(wal->persist_truncate(7, 90, 5).ok());
  EXPECT_EQ(testing::file_size(dir.file("FLOORS")), kFloorRecordSize);
  EXPECT_EQ(wal->marker_of(7), 100u);
  EXPECT_EQ(wal->floor_of(7), 100u);
  EXPECT_EQ(wal->marker_of(8), 0u);
}

TEST(TruncateTest, ManifestFailureStillRaisesTheMarker) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  fs.fail(FsOp::kOpen, "FLOORS");
  LogCapture logs;
  EXPECT_TRUE(wal->persist_truncate(7, 100, 5).ok());
  EXPECT_EQ(wal->marker_of(7), 100u);
  EXPECT_EQ(wal->floor_of(7), 0u);
  EXPECT_TRUE(logs.contains("[raft-wal] floor manifest write failed for shard 7 (floor 100)"));
}

TEST(QueryTest, LastIndexTermAndPins) {
  TempDir dir;
  ::setenv("CORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  auto wal = open_wal(dir);
  ::unsetenv("CORVANE_RAFT_WAL_SEGMENT_BYTES");
  EXPECT_EQ(wal->last_index_term(1), (std::pair<uint64_t, uint64_t>{0, 0}));
  uint64_t next = 1;
  while (wal->segment_count() < 4) {
    append(*wal, 1, next, next + 9, 2, 10000);
    next += 10;
  }
  EXPECT_EQ(wal->last_index_term(1), (std::pair<uint64_t, uint64_t>{next - 1, 2}));
  EXPECT_TRUE(wal->pins_sealed_segment(1));
  EXPECT_TRUE(wal->pins_beyond_limit(1, 2));
  EXPECT_FALSE(wal->pins_beyond_limit(1, 3));
  EXPECT_FALSE(wal->pins_sealed_segment(2));
  // An overwrite from a lower index clips the sealed segments' bookkeeping.
  append(*wal, 1, 5, 5, 3);
  EXPECT_EQ(wal->last_index_term(1), (std::pair<uint64_t, uint64_t>{5, 3}));
  EXPECT_EQ(wal->wal_max_by_shard().at(1).first, 5u);
}

// ---- cleanup passes -------------------------------------------------------------------------------

TEST(CleanupTest, IdleShardsAfterThreshold) {
  TempDir dir;
  auto wal = open_wal(dir);
  append(*wal, 1, 1, 120, 4);
  append(*wal, 2, 1, 120, 4);
  ASSERT_TRUE(wal->persist_truncate(1, 80, 4).ok());
  std::unordered_map<uint64_t, uint64_t> durable = {{1, 120}, {2, 119}};
  LogCapture logs;
  EXPECT_EQ(wal->cleanup_idle_shards(durable, 2, false), 0u);
  EXPECT_EQ(wal->cleanup_idle_shards(durable, 2, true), 0u);
  EXPECT_EQ(wal->cleanup_idle_shards(durable, 2, true), 1u);  // third stuck pass, dry run
  EXPECT_TRUE(logs.contains("idle-shard cleanup (DRY RUN, no changes): 1 live shard(s) stuck >2 tick(s) below WAL max → "
                            "[\"shard1(durable=120, wal_max=120, term=4)\"]"));
  EXPECT_EQ(wal->marker_of(1), 80u);
  EXPECT_EQ(wal->cleanup_idle_shards(durable, 2, false), 1u);
  EXPECT_EQ(wal->marker_of(1), 120u);
  EXPECT_EQ(wal->cleanup_idle_shards(durable, 0, false), 0u);
}

TEST(CleanupTest, StaleSuffix) {
  struct Case {
    uint64_t last_index, durable, marker;
    size_t want;
  };
  for (const Case& c : {Case{50, 60, 50, 1}, Case{50, 60, 49, 0}, Case{50, 59, 50, 0}}) {
    TempDir dir;
    auto wal = open_wal(dir);
    append(*wal, 1, 1, 60, 2);
    if (c.marker > 0) wal->raise_marker(1, c.marker);
    EXPECT_EQ(wal->cleanup_stale_suffix({{1, c.last_index}}, {{1, c.durable}}, false), c.want);
    EXPECT_EQ(wal->marker_of(1), c.want ? 60u : c.marker);
  }
}

TEST(CleanupTest, OrphansAreReleasedAtTheirLastIndex) {
  TempDir dir;
  auto wal = open_wal(dir);
  for (uint64_t s : {1, 2, 3}) append(*wal, s, 1, 10, 3);
  LogCapture logs;
  EXPECT_EQ(wal->cleanup_orphans({1, 2}, false), 1u);
  EXPECT_TRUE(logs.contains("orphan cleanup: 1 shard(s) in WAL not in live set → [\"shard3(max=10)\"]"));
  EXPECT_EQ(wal->marker_of(3), 10u);
  EXPECT_EQ(wal->floor_of(3), 10u);
  // The shard can come back and write above its old log.
  append(*wal, 3, 11, 12, 4);
  auto r = wal->replay();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->at(3).entries.size(), 2u);
  EXPECT_EQ(r->at(3).floor_term, 3u);
  EXPECT_EQ(wal->cleanup_orphans({1, 2, 3}, false), 0u);
}

// ---- rotation and collection ----------------------------------------------------------------------

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1); }
  void TearDown() override { ::unsetenv("CORVANE_RAFT_WAL_SEGMENT_BYTES"); }
};

TEST_F(SegmentTest, RotationCarriesHardStatesForward) {
  TempDir dir;
  auto wal = open_wal(dir);
  for (uint64_t s : {1, 2, 3}) ASSERT_TRUE(wal->persist_hard_state(s, HardState{s + 1, s}).ok());
  append(*wal, 9, 1, 1, 1, 1100000);
  EXPECT_EQ(wal->active_segment_number(), 2u);
  auto scan = scan_segment(io::posix_file_system(), dir.file("000002.log"));
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->hard_states.size(), 3u);
  EXPECT_EQ(scan->hard_states.at(2), (HardState{3, 2}));
}

TEST_F(SegmentTest, FailedDirectorySyncKeepsTheOldSegment) {
  TempDir dir;
  FaultFileSystem fs;
  auto wal = open_wal(dir, &fs);
  fs.fail(FsOp::kSyncDir, "");
  LogCapture logs;
  append(*wal, 1, 1, 1, 1, 1100000);
  EXPECT_EQ(wal->active_segment_number(), 1u);
  EXPECT_TRUE(logs.contains("[raft-wal] rotate failed: "));
  append(*wal, 1, 2, 2, 1);
  EXPECT_EQ(wal->active_segment_number(), 2u);
}

TEST_F(SegmentTest, TruncatingEveryShardLeavesOnlyTheActiveSegment) {
  TempDir dir;
  {
    auto wal = open_wal(dir);
    for (uint64_t s = 1; s <= 8; ++s) ASSERT_TRUE(wal->persist_hard_state(s, HardState{2, s}).ok());
    uint64_t next = 1;
    uint64_t written = 0;
    while (written < 10 * 1024 * 1024) {
      for (uint64_t s = 1; s <= 8; ++s) append(*wal, s, next, next + 3, 2, 4096);
      next += 4;
      written += 8 * 4 * 4096;
    }
    EXPECT_GE(wal->segment_count(), 10u);
    for (uint64_t s = 1; s <= 8; ++s) ASSERT_TRUE(wal->persist_truncate(s, next - 1, 2).ok());
    EXPECT_EQ(wal->segment_count(), 1u);
    EXPECT_EQ(segment_files(dir), 1u);
    // Fill past one more segment so the truncate records leave with the collected segment.
    ASSERT_TRUE(wal->persist_truncate(99, 1, 1).ok());
    append(*wal, 99, 2, 2, 1, 1100000);
    ASSERT_TRUE(wal->persist_truncate(99, 2, 1).ok());
    EXPECT_EQ(segment_files(dir), 1u);
  }
  auto scan = scan_segment(io::posix_file_system(), dir.file(segment_file_name(
                                                        [&] {
                                                          uint64_t n = 0;
                                                          for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                                                            if (auto v = parse_segment_file_name(e.path().filename().string())) n = *v;
                                                          return n;
                                                        }())));
  ASSERT_TRUE(scan.ok());
  for (uint64_t s = 1; s <= 8; ++s) EXPECT_FALSE(scan->maps.truncate_floor.count(s)) << s;
  auto wal = open_wal(dir);
  auto r = wal->replay();
  ASSERT_TRUE(r.ok());
  for (uint64_t s = 1; s <= 8; ++s) {
    const ShardReplay& sr = r->at(s);
    EXPECT_GT(sr.floor_index, 0u);
    EXPECT_EQ(sr.floor_index, wal->floor_of(s));
    EXPECT_EQ(wal->marker_of(s), sr.floor_index);
    EXPECT_TRUE(sr.entries.empty());
    EXPECT_EQ(sr.hard_state, (HardState{2, s}));
  }
}

TEST_F(SegmentTest, SegmentPinnedByEntriesUntilMarkerReachesThem) {
  TempDir dir;
  auto wal = open_wal(dir);
  append(*wal, 3, 1, 50, 1, 22000);
  EXPECT_EQ(wal->segment_count(), 2u);
  ASSERT_TRUE(wal->persist_truncate(3, 40, 1).ok());
  EXPECT_EQ(wal->segment_count(), 2u);
  ASSERT_TRUE(wal->persist_truncate(3, 50, 1).ok());
  EXPECT_EQ(wal->segment_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("000001.log")));
}

TEST_F(SegmentTest, RewriteTail) {
  TempDir dir;
  auto wal = open_wal(dir);
  append(*wal, 1, 1, 10, 1, 200000);
  std::vector<LogEntry> tail = {LogEntry{1, 8, "a"}, LogEntry{1, 9, "b"}, LogEntry{1, 10, "c"}};
  auto bad = wal->rewrite_tail(1, 6, 1, tail, HardState{1, 1}, 9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "rewrite_tail: tail starts at 8 but marker is 6");
  ASSERT_GE(wal->segment_count(), 2u);
  ASSERT_TRUE(wal->rewrite_tail(1, 7, 1, tail, HardState{1, 1}, 9).ok());
  EXPECT_EQ(wal->segment_count(), 1u);
  auto r = wal->replay();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at(1).floor_index, 7u);
  ASSERT_EQ(r->at(1).entries.size(), 3u);
  EXPECT_EQ(r->at(1).entries[2].payload, "c");
  EXPECT_EQ(r->at(1).commit_index, 9u);
}

}  // namespace
}  // namespace corvane::raft::wal

namespace corvane::raft::wal {
namespace {

TEST_F(SegmentTest, InlineRotationFailsRecordsItCouldNotWrite) {
  TempDir dir;
  FaultFileSystem fs;
  auto opened = RaftWal::open(dir.path(), true, true, OpenOptions{&fs});
  ASSERT_TRUE(opened.ok());
  auto wal = *opened;
  // A full segment whose rotation fails leaves the next rotation to flush staged records.
  fs.fail(FsOp::kSyncDir, "", -1);
  append(*wal, 1, 1, 1, 1, 1100000);
  ASSERT_EQ(wal->active_segment_number(), 1u);
  auto staged = wal->append_entries(1, std::vector<LogEntry>{LogEntry{1, 2, "staged"}});
  ASSERT_TRUE(staged.ok());
  fs.clear();
  fs.fail(FsOp::kWrite, "000001.log");
  wal->maybe_rotate();
  EXPECT_EQ(wal->active_segment_number(), 1u);
  auto st = wal->wait_durable(*staged);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().detail(), kWaitFailedText);
  append(*wal, 1, 2, 2, 1);
  EXPECT_EQ(wal->active_segment_number(), 2u);
  auto r = wal->replay();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->at(1).entries.size(), 2u);
  EXPECT_NE(r->at(1).entries[1].payload, "staged");
}

}  // namespace
}  // namespace corvane::raft::wal

namespace corvane::raft::wal {
namespace {

// A shard that opens on a log whose other shards keep writing, truncating and rotating replays
// exactly; replay never mistakes a record still being written for corruption. (The busy shards
// themselves may show a hole in such a replay, when collection removes a segment between the
// floor read and the entries read; only the quiet shard's part is used by its caller.)
TEST_F(SegmentTest, ReplayWhileOtherShardsWriteAndRotate) {
  TempDir dir;
  auto wal = open_wal(dir);
  append(*wal, 9, 1, 50, 2, 100);
  ASSERT_TRUE(wal->persist_truncate(9, 20, 2).ok());
  ASSERT_TRUE(wal->persist_hard_state(9, HardState{2, 1}).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (uint64_t s = 1; s <= 4; ++s) {
    writers.emplace_back([&, s] {
      uint64_t next = 1;
      while (!stop) {
        append(*wal, s, next, next + 3, 1, 20000);
        if (next > 20) ASSERT_TRUE(wal->persist_truncate(s, next - 10, 1).ok());
        next += 4;
      }
    });
  }
  int replays = 0;
  while (wal->active_segment_number() < 12) {
    auto r = wal->replay();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const ShardReplay& quiet = r->at(9);
    EXPECT_FALSE(quiet.state_suspect());
    EXPECT_EQ(quiet.floor_index, 20u);
    ASSERT_EQ(quiet.entries.size(), 30u);
    EXPECT_EQ(quiet.entries.back().index, 50u);
    EXPECT_EQ(quiet.hard_state, (HardState{2, 1}));
    ++replays;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(replays, 0);
}

}  // namespace
}  // namespace corvane::raft::wal

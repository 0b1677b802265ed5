#include <gtest/gtest.h>

#include <filesystem>

#include "io/fault_file_system.h"
#include "raft/wal/raft_wal.h"
#include "util/coding.h"
#include "wal_test_util.h"

namespace corvane::raft::wal {
namespace {

using testing::HandFramer;
using testing::LogCapture;
using testing::TempDir;

// Records written byte by byte from the record tables.
std::string u64(uint64_t v) {
  std::string s;
  put_fixed64(&s, v);
  return s;
}
std::string u32(uint32_t v) {
  std::string s;
  put_fixed32(&s, v);
  return s;
}
std::string tag(uint8_t t, uint64_t shard) { return std::string(1, static_cast<char>(t)) + u64(shard); }
std::string hard_state(uint64_t shard, uint64_t term, std::optional<uint64_t> vote) {
  return tag(1, shard) + u64(term) + (vote ? std::string("\x01", 1) + u64(*vote) : std::string("\0", 1));
}
std::string truncate_rec(uint64_t shard, uint64_t index, uint64_t term) { return tag(3, shard) + u64(index) + u64(term); }
std::string commit_rec(uint64_t shard, uint64_t commit) { return tag(6, shard) + u64(commit); }
std::string entries(uint8_t t, uint64_t shard, const std::vector<LogEntry>& es) {
  std::string r = tag(t, shard) + u32(static_cast<uint32_t>(es.size()));
  for (const auto& e : es) r += u64(e.term) + u64(e.index) + u32(static_cast<uint32_t>(e.payload.size())) + e.payload;
  return r;
}
std::vector<LogEntry> run(uint64_t from, uint64_t to, uint64_t term, const std::string& payload = std::string("\x00p", 2)) {
  std::vector<LogEntry> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(LogEntry{term, i, payload});
  return out;
}

engine::DbResult<std::shared_ptr<RaftWal>> open(const TempDir& dir, io::FileSystem* fs = nullptr) {
  return RaftWal::open(dir.path(), false, false, OpenOptions{fs});
}

ReplayMap replay(const TempDir& dir) {
  auto wal = open(dir);
  EXPECT_TRUE(wal.ok()) << wal.error().to_string();
  auto r = (*wal)->replay();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return *r;
}

TEST(GoldenTest, HandBuiltSegmentReplaysPerShard) {
  TempDir dir;
  const std::string big(70000, 'x');  // spans FIRST, MIDDLE and LAST fragments
  HandFramer f;
  f.add(hard_state(1, 3, 2));
  f.add(entries(4, 1, run(1, 4, 3)));
  f.add(entries(5, 1, {LogEntry{3, 5, "\x01" "conf"}}));
  f.add(entries(4, 2, {LogEntry{2, 1, std::string("\x00", 1) + big}}));
  f.add(truncate_rec(1, 2, 3));
  f.add(commit_rec(1, 4));
  f.add(hard_state(2, 2, std::nullopt));
  f.add(entries(4, 2, {LogEntry{2, 2, ""}}));
  f.add(commit_rec(2, 9));
  ASSERT_GE(f.fragments(), 11u);
  testing::write_file(dir.file("000001.log"), f.bytes());

  ReplayMap got = replay(dir);
  ASSERT_EQ(got.size(), 2u);
  const ShardReplay& s1 = got.at(1);
  EXPECT_EQ(s1.hard_state, (HardState{3, 2}));
  EXPECT_EQ(s1.floor_index, 2u);
  EXPECT_EQ(s1.floor_term, 3u);
  EXPECT_EQ(s1.commit_index, 4u);
  ASSERT_EQ(s1.entries.size(), 3u);
  EXPECT_EQ(s1.entries[0].index, 3u);
  EXPECT_EQ(s1.entries[2].payload, "\x01" "conf");
  EXPECT_EQ(s1.entry_kinds, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_FALSE(s1.state_suspect());
  const ShardReplay& s2 = got.at(2);
  EXPECT_EQ(s2.hard_state, (HardState{2, std::nullopt}));
  ASSERT_EQ(s2.entries.size(), 2u);
  EXPECT_EQ(s2.entries[0].payload.size(), big.size() + 1);
  EXPECT_EQ(s2.entry_kinds, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(s2.commit_index, 2u);  // clamped to the last entry
}

TEST(GoldenTest, FlippedByteInsideSealedSegmentFailsTheOpen) {
  TempDir dir;
  HandFramer f;
  for (int i = 1; i <= 50; ++i) f.add(entries(4, 1, run(i, i, 1, std::string(200, 'a'))));
  std::string bytes = f.bytes();
  bytes[bytes.size() / 2] ^= 0x40;
  testing::write_file(dir.file("000001.log"), bytes);
  HandFramer g;
  g.add(hard_state(1, 1, std::nullopt));
  testing::write_file(dir.file("000002.log"), g.bytes());
  auto wal = open(dir);
  ASSERT_FALSE(wal.ok());
  EXPECT_EQ(wal.error().kind(), engine::DbErrorKind::kCorruption);
  EXPECT_NE(wal.error().detail().find("000001.log"), std::string::npos) << wal.error().detail();
  EXPECT_NE(wal.error().detail().find("offset"), std::string::npos);
}

TEST(OpenTest, FreshDirectoryGetsSegmentOne) {
  TempDir dir;
  const std::string sub = dir.file("a/b/wal");
  auto wal = RaftWal::open(sub, false, false);
  ASSERT_TRUE(wal.ok());
  EXPECT_TRUE(std::filesystem::exists(sub + "/000001.log"));
  EXPECT_EQ((*wal)->active_segment_number(), 1u);
  auto r = (*wal)->replay();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(OpenTest, SegmentNamesAndNumbering) {
  EXPECT_EQ(segment_file_name(7), "000007.log");
  EXPECT_EQ(segment_file_name(1234567), "1234567.log");
  EXPECT_EQ(parse_segment_file_name("+12.log"), 12u);
  for (const char* bad : {"-7.log", ".log", "x.log", "7.log.bak", "FLOORS"}) {
    EXPECT_FALSE(parse_segment_file_name(bad).has_value()) << bad;
  }
  TempDir dir;
  testing::write_file(dir.file("000000.log"), "");
  for (const char* ignored : {"-7.log", "x.log", "7.log.bak"}) testing::write_file(dir.file(ignored), "zz");
  auto wal = open(dir);
  ASSERT_TRUE(wal.ok());
  EXPECT_EQ((*wal)->active_segment_number(), 1u);
  EXPECT_EQ((*wal)->segment_count(), 1u);  // the empty segment 0 was collected
}

TEST(OpenTest, PathThatIsAFileIsRefused) {
  TempDir dir;
  testing::write_file(dir.file("wal"), "x");
  auto wal = RaftWal::open(dir.file("wal"), false, false);
  ASSERT_FALSE(wal.ok());
  EXPECT_EQ(wal.error().kind(), engine::DbErrorKind::kOther);
  EXPECT_NE(wal.error().detail().find("exists as a file"), std::string::npos);
}

TEST(OpenTest, ListingAndLengthFailuresAreIoErrors) {
  struct Case {
    io::FsOp op;
    const char* path;
  };
  for (const Case& c : {Case{io::FsOp::kListDir, ""}, Case{io::FsOp::kSize, "000001.log"}}) {
    TempDir dir;
    HandFramer f;
    f.add(hard_state(1, 1, 1));
    testing::write_file(dir.file("000001.log"), f.bytes());
    io::FaultFileSystem fs;
    fs.fail(c.op, c.path);
    auto wal = open(dir, &fs);
    ASSERT_FALSE(wal.ok()) << io::fs_op_name(c.op);
    EXPECT_EQ(wal.error().kind(), engine::DbErrorKind::kIo);
  }
}

TEST(OpenTest, TailsOfTheActiveSegment) {
  HandFramer f;
  f.add(hard_state(1, 4, 1));
  f.add(entries(4, 1, run(1, 3, 4)));
  const std::string good = f.bytes();
  HandFramer longer = f;
  longer.add(entries(4, 1, run(4, 4, 4, std::string(100, 'z'))));
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t want_length;
  };
  const std::vector<Case> cases = {
      {"clean", good, good.size()},
      {"cut record", longer.bytes().substr(0, longer.bytes().size() - 30), good.size()},
      {"trailing zeros", good + std::string(500, '\0'), good.size()},
      {"partial header", good + std::string("\x01\x02\x03", 3), good.size()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir.file("000001.log"), c.bytes);
    LogCapture logs;
    {
      auto wal = open(dir);
      ASSERT_TRUE(wal.ok()) << c.name;
      auto r = (*wal)->replay();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->at(1).entries.size(), 3u) << c.name;
    }
    // The re-appended hard state follows the valid prefix directly.
    EXPECT_EQ(testing::file_size(dir.file("000001.log")), c.want_length + 7 + 26) << c.name;
    EXPECT_EQ(logs.contains("has a torn tail"), c.bytes.size() != good.size()) << c.name;
    // A record appended after the repair is read back.
    auto wal = open(dir);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE((*wal)->persist_hard_state(1, HardState{5, 2}).ok());
    auto r = (*wal)->replay();
    EXPECT_EQ(r->at(1).hard_state, (HardState{5, 2})) << c.name;
  }
}

TEST(OpenTest, TornSealedSegment) {
  HandFramer f;
  f.add(entries(4, 1, run(1, 3, 1)));
  f.add(entries(4, 1, run(4, 4, 1, std::string(300, 'q'))));
  const std::string torn = f.bytes().substr(0, f.bytes().size() - 40);
  {
    // Nothing written after it: the tail is cut.
    TempDir dir;
    testing::write_file(dir.file("000001.log"), torn);
    testing::write_file(dir.file("000002.log"), "");
    auto wal = open(dir);
    ASSERT_TRUE(wal.ok()) << wal.error().to_string();
    auto r = (*wal)->replay();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at(1).entries.size(), 3u);
  }
  {
    // A later segment holds records: the hole cannot be a crash's unwritten tail.
    TempDir dir;
    testing::write_file(dir.file("000001.log"), torn);
    HandFramer g;
    g.add(entries(4, 1, run(5, 5, 1)));
    testing::write_file(dir.file("000002.log"), g.bytes());
    auto wal = open(dir);
    ASSERT_FALSE(wal.ok());
    EXPECT_EQ(wal.error().kind(), engine::DbErrorKind::kCorruption);
  }
}

TEST(OpenTest, SegmentSizeSetting) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  for (const Case& c : {Case{std::nullopt, kDefaultSegmentBytes}, Case{"1048575", kDefaultSegmentBytes},
                        Case{"1048576", 1048576}, Case{"+2097152", 2097152}, Case{"lots", kDefaultSegmentBytes}}) {
    if (c.value) {
      ::setenv("CORVANE_RAFT_WAL_SEGMENT_BYTES", c.value->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_RAFT_WAL_SEGMENT_BYTES");
    }
    TempDir dir;
    auto wal = open(dir);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ((*wal)->segment_bytes(), c.want) << c.value.value_or("unset");
  }
  ::unsetenv("CORVANE_RAFT_WAL_SEGMENT_BYTES");
}

TEST(ReplayTest, LogRules) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    uint64_t shard;
    uint64_t floor;
    uint64_t first, last;  // expected entry indexes (0, 0 for none)
    uint64_t commit;
    std::optional<uint64_t> gap;
  };
  auto e = [](uint64_t from, uint64_t to, uint64_t term = 1) { return entries(4, 1, run(from, to, term)); };
  const std::vector<Case> cases = {
      {"suffix rewrite", {e(1, 10), e(8, 9, 2)}, 1, 0, 1, 9, 0, std::nullopt},
      {"gap keeps prefix", {e(1, 5), e(8, 9), e(6, 7)}, 1, 0, 1, 5, 0, 5},
      {"later truncate drops earlier entries", {e(1, 10), truncate_rec(1, 6, 1)}, 1, 6, 7, 10, 6, std::nullopt},
      {"commit clamped to last entry", {e(1, 12), truncate_rec(1, 5, 1), commit_rec(1, 20)}, 1, 5, 6, 12, 12,
       std::nullopt},
      {"commit raised to floor", {e(1, 12), truncate_rec(1, 5, 1), commit_rec(1, 3)}, 1, 5, 6, 12, 5, std::nullopt},
      {"unknown tag still creates the shard", {tag(9, 4) + "zz"}, 4, 0, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    HandFramer f;
    for (const auto& r : c.records) f.add(r);
    testing::write_file(dir.file("000001.log"), f.bytes());
    LogCapture logs;
    ReplayMap got = replay(dir);
    ASSERT_TRUE(got.count(c.shard)) << c.name;
    const ShardReplay& s = got.at(c.shard);
    EXPECT_EQ(s.floor_index, c.floor) << c.name;
    if (c.first == 0) {
      EXPECT_TRUE(s.entries.empty()) << c.name;
    } else {
      ASSERT_FALSE(s.entries.empty()) << c.name;
      EXPECT_EQ(s.entries.front().index, c.first) << c.name;
      EXPECT_EQ(s.entries.back().index, c.last) << c.name;
      EXPECT_EQ(s.entries.size(), c.last - c.first + 1) << c.name;
      EXPECT_EQ(s.entry_kinds.size(), s.entries.size()) << c.name;
    }
    EXPECT_EQ(s.commit_index, c.commit) << c.name;
    EXPECT_EQ(s.gap_after, c.gap) << c.name;
    if (c.gap) EXPECT_TRUE(logs.contains("index gap for shard 1: entry index 8 but contiguous log ends at 5", spdlog::level::err));
  }
}

TEST(ReplayTest, CutHardStateFailsTheReplay) {
  TempDir dir;
  HandFramer f;
  f.add(tag(1, 1) + u64(3));
  testing::write_file(dir.file("000001.log"), f.bytes());
  auto wal = open(dir);
  ASSERT_TRUE(wal.ok());
  auto r = (*wal)->replay();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "hard state too short");
}

TEST(ReplayTest, LowerTermNeverReplacesHigherAcrossSegments) {
  TempDir dir;
  HandFramer a, b;
  a.add(hard_state(1, 7, 3));
  // A carried-forward copy of an older hard state landing after the newer record.
  b.add(hard_state(1, 6, 2));
  b.add(hard_state(1, 7, std::nullopt));
  testing::write_file(dir.file("000001.log"), a.bytes());
  testing::write_file(dir.file("000002.log"), b.bytes());
  ReplayMap got = replay(dir);
  EXPECT_EQ(got.at(1).hard_state, (HardState{7, 3}));
}

TEST(ReplayTest, FloorOnlyInManifest) {
  TempDir dir;
  testing::write_file(dir.file("FLOORS"), encode_floor_record(3, 40, 6));
  HandFramer f;
  f.add(entries(4, 3, run(38, 45, 6)));
  testing::write_file(dir.file("000001.log"), f.bytes());
  ReplayMap got = replay(dir);
  const ShardReplay& s = got.at(3);
  EXPECT_EQ(s.floor_index, 40u);
  EXPECT_EQ(s.floor_term, 6u);
  ASSERT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(s.entries.front().index, 41u);
}

}  // namespace
}  // namespace corvane::raft::wal

namespace corvane::raft::wal {
namespace {

TEST(ReplayTest, DamageInTheMiddleFailsTheReplay) {
  TempDir dir;
  auto wal = open(dir);
  ASSERT_TRUE(wal.ok());
  HandFramer f;
  for (int i = 1; i <= 5; ++i) f.add(entries(4, 1, run(i, i, 1)));
  std::string bytes = f.bytes();
  bytes[10] ^= 1;  // inside the first record; four intact ones follow
  testing::write_file(dir.file("000000.log"), bytes);
  auto r = (*wal)->replay();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), engine::DbErrorKind::kCorruption);
  EXPECT_NE(r.error().detail().find("000000.log is damaged at offset 0"), std::string::npos) << r.error().detail();
}

}  // namespace
}  // namespace corvane::raft::wal

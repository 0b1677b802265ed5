#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/log/log_reader.h"
#include "engine/wal/lane_scan.h"
#include "engine/wal/pending_unlink.h"
#include "engine/wal/wal_rotation.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static int seq = 0;
    path_ = fs::temp_directory_path() /
            ("corvane_wal_test_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

 private:
  fs::path path_;
};

TEST(WalFileName, Formats) {
  EXPECT_EQ(wal_file_name(42), "000042.wal");
  EXPECT_EQ(wal_file_name(1234567), "1234567.wal");
  EXPECT_EQ(parse_wal_file_name("000042.wal"), 42u);
  for (const char* bad : {".wal", "42.log", "4a.wal", "000042.wal.tmp", "-1.wal", "+5.wal", "99999999999999999999.wal"})
    EXPECT_FALSE(parse_wal_file_name(bad).has_value()) << bad;
}

// Counts the segment files the rotation creates and fails chosen ones.
struct CountingCreator {
  std::shared_ptr<std::set<std::string>> created = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::set<std::string>> fail = std::make_shared<std::set<std::string>>();
  WalRotation::FileCreator fn() const {
    auto created_ = created;
    auto fail_ = fail;
    return [created_, fail_](const std::string& path) -> Result<std::unique_ptr<WritableFile>> {
      std::string name = fs::path(path).filename().string();
      if (fail_->count(name)) return absl::InternalError("IO error: injected create failure");
      created_->insert(name);
      return open_writable_file(path, 4096);
    };
  }
};

TEST(WalRotation, OpenContinuesAfterLargestSegment) {
  TempDir dir;
  dir.touch("000007.wal");
  dir.touch("000009.wal");
  dir.touch("notes.txt");
  auto w = WalRotation::open(dir.str());
  ASSERT_TRUE(w.ok()) << w.status();
  EXPECT_EQ((*w)->current_log_number(), 10u);
  ASSERT_TRUE(fs::exists(dir.path() / "000011.wal"));
  EXPECT_EQ(fs::file_size(dir.path() / "000011.wal"), 0u);
  EXPECT_EQ((*w)->live_segments(), std::vector<uint64_t>{10});

  TempDir empty;
  auto w2 = WalRotation::open(empty.str());
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ((*w2)->current_log_number(), 1u);
  auto missing = WalRotation::open((empty.path() / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().substr(0, 10), "IO error: ");
}

TEST(WalRotation, RotateUsesPrecreatedSegment) {
  TempDir dir;
  CountingCreator c;
  auto w = WalRotation::open(dir.str(), c.fn());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*c.created, (std::set<std::string>{"000001.wal", "000002.wal"}));
  ASSERT_TRUE((*w)->current_writer()->add_record("in segment 1").ok());
  auto n = (*w)->rotate();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  // 2 was taken from the slot; only 3 was created, ahead of time.
  EXPECT_EQ(*c.created, (std::set<std::string>{"000001.wal", "000002.wal", "000003.wal"}));
  ASSERT_TRUE((*w)->current_writer()->add_record("in segment 2").ok());
  ASSERT_TRUE((*w)->current_writer()->sync().ok());
  // The switch synced segment 1: its record is on disk.
  auto in = open_sequential_file((dir.path() / "000001.wal").string());
  ASSERT_TRUE(in.ok());
  WalReader reader(std::move(*in));
  auto r = reader.read_record();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, "in segment 1");
}

TEST(WalRotation, FailedPrecreationAndFailedSwitch) {
  TempDir dir;
  CountingCreator c;
  c.fail->insert("000002.wal");
  auto w = WalRotation::open(dir.str(), c.fn());
  ASSERT_TRUE(w.ok());  // a failed pre-creation is ignored
  EXPECT_FALSE(fs::exists(dir.path() / "000002.wal"));
  // The switch now fails to create 2 itself and keeps segment 1.
  auto n = (*w)->rotate();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ((*w)->current_log_number(), 1u);
  // Once creation works again the switch creates the file itself.
  c.fail->clear();
  n = (*w)->rotate();
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(dir.path() / "000002.wal"));
  EXPECT_TRUE(fs::exists(dir.path() / "000003.wal"));
}

// A new segment whose directory entry cannot be made durable is not used: records acknowledged
// from it could vanish with it in a crash.
TEST(WalRotation, FailedDirectorySyncFailsTheSegment) {
  TempDir dir;
  const fs::path wal = dir.path() / "wal";
  const fs::path moved = dir.path() / "moved";
  fs::create_directories(wal);
  bool move_after_create = false;
  auto creator = [&](const std::string& p) -> Result<std::unique_ptr<WritableFile>> {
    auto f = open_writable_file(p, 4096);
    // Moving the directory away leaves the open file usable but the directory unsyncable.
    if (f.ok() && move_after_create) fs::rename(wal, moved);
    return f;
  };
  auto w = WalRotation::open(wal.string(), creator);
  ASSERT_TRUE(w.ok()) << w.status();
  move_after_create = true;
  // The switch takes the segment made ahead at open; making the next one ahead fails quietly.
  auto n = (*w)->rotate();
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(sync_wal_dir(wal.string()).ok());
  fs::rename(moved, wal);
  // This switch creates segment 3 itself, and its directory sync fails: the switch fails.
  n = (*w)->rotate();
  ASSERT_FALSE(n.ok());
  EXPECT_NE(std::string(n.status().message()).find("to fsync after segment create"), std::string::npos) << n.status();
  EXPECT_EQ((*w)->current_log_number(), 2u);
  fs::rename(moved, wal);
  EXPECT_TRUE(sync_wal_dir(wal.string()).ok());
}

TEST(WalRotation, DeleteObsoleteKeepsBoundAndOlderFiles) {
  TempDir dir;
  dir.touch("000006.wal");  // from before the open: never managed
  auto w = WalRotation::open(dir.str());
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*w)->rotate().ok());  // 7 .. 11
  EXPECT_EQ((*w)->live_segments(), (std::vector<uint64_t>{7, 8, 9, 10, 11}));
  fs::remove(dir.path() / "000009.wal");  // a failed delete is only logged
  (*w)->delete_obsolete(10);
  EXPECT_EQ((*w)->live_segments(), (std::vector<uint64_t>{10, 11}));
  for (const char* gone : {"000007.wal", "000008.wal", "000009.wal"}) EXPECT_FALSE(fs::exists(dir.path() / gone));
  EXPECT_TRUE(fs::exists(dir.path() / "000006.wal"));
  EXPECT_TRUE(fs::exists(dir.path() / "000010.wal"));
  // The segment being written survives any bound.
  (*w)->delete_obsolete(1000);
  EXPECT_EQ((*w)->live_segments(), std::vector<uint64_t>{11});
  EXPECT_TRUE(fs::exists(dir.path() / "000011.wal"));
}

TEST(PendingUnlink, GracePeriodAndHolders) {
  TempDir dir;
  auto now = PendingUnlink::Clock::now();
  PendingUnlink q(std::chrono::seconds(30), [&] { return now; });
  EXPECT_EQ(q.force_drain(), 0u);
  dir.touch("000012.sst");
  dir.touch("000013.sst");
  dir.touch("000014.sst");
  auto record = std::make_shared<int>(12);
  auto reader_view = record;  // an open version still holds file 12
  q.enqueue(record, 12, (dir.path() / "000012.sst").string(), FileKind::Sst);
  q.enqueue(std::make_shared<int>(13), 13, (dir.path() / "000013.sst").string(), FileKind::GraphSst);
  q.enqueue(nullptr, 14, (dir.path() / "000014.sst").string(), FileKind::Sst);  // no record: grace
  record.reset();
  EXPECT_EQ(q.sweep(), 1u);  // 13: nobody else holds its record, so it goes at once
  EXPECT_FALSE(fs::exists(dir.path() / "000013.sst"));
  now += std::chrono::seconds(29);
  EXPECT_EQ(q.sweep(), 0u);
  now += std::chrono::seconds(1);
  EXPECT_EQ(q.sweep(), 1u);  // 14: waited out the grace period
  EXPECT_FALSE(fs::exists(dir.path() / "000014.sst"));
  now += std::chrono::seconds(3600);
  EXPECT_EQ(q.sweep(), 0u);  // 12: held, however long it has waited
  EXPECT_TRUE(fs::exists(dir.path() / "000012.sst"));
  reader_view.reset();
  EXPECT_EQ(q.sweep(), 1u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(PendingUnlink, AlreadyRemovedAndDrain) {
  TempDir dir;
  auto now = PendingUnlink::Clock::now();
  PendingUnlink q(std::chrono::seconds(30), [&] { return now; });
  q.enqueue(std::make_shared<int>(1), 1, (dir.path() / "gone.sst").string(), FileKind::Sst);
  now += std::chrono::seconds(31);
  EXPECT_EQ(q.sweep(), 0u);  // removed by someone else: dropped, not counted
  EXPECT_EQ(q.size(), 0u);

  dir.touch("a.sst");
  auto held = std::make_shared<int>(2);
  q.enqueue(held, 2, (dir.path() / "a.sst").string(), FileKind::Sst);
  q.enqueue(std::make_shared<int>(3), 3, (dir.path() / "missing.sst").string(), FileKind::Sst);
  EXPECT_EQ(q.force_drain(), 1u);  // ignores age and holders
  EXPECT_FALSE(fs::exists(dir.path() / "a.sst"));
  EXPECT_EQ(q.size(), 0u);
}

TEST(PendingUnlink, FailedUnlinkIsRetried) {
  TempDir dir;
  const fs::path path = dir.path() / "x.sst";
  fs::create_directories(path);  // unlink of a directory fails (EISDIR), even for root
  PendingUnlink q(std::chrono::seconds(0));
  q.enqueue(std::make_shared<int>(1), 1, path.string(), FileKind::Sst);
  EXPECT_EQ(q.sweep(), 0u);
  EXPECT_EQ(q.size(), 1u);
  fs::remove(path);
  dir.touch("x.sst");
  EXPECT_EQ(q.sweep(), 1u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(LaneScan, ParsesNames) {
  struct Case {
    const char* name;
    std::optional<uint64_t> want;
  } cases[] = {
      {"lane-7", 7},         {"lane-07", 7},       {"lane-+7", 7},     {"lane-", std::nullopt},
      {"lane-+", std::nullopt}, {"lane--1", std::nullopt}, {"lane-x", std::nullopt}, {"Lane-05", std::nullopt},
      {"lane-1a", std::nullopt}, {"lane-18446744073709551615", UINT64_MAX},
      {"lane-18446744073709551616", std::nullopt}, {"lane-\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lane_dir_name(c.name), c.want) << c.name;
}

TEST(LaneScan, FindsStaleLaneDirectories) {
  TempDir dir;
  for (const char* d : {"lane-01", "lane-03", "lane-04", "lane-12", "lane-x", "lane-", "lane--1", "Lane-05"})
    fs::create_directories(dir.path() / d);
  dir.touch("lane-05");
  auto lanes = stale_lane_numbers(dir.path(), 4);
  ASSERT_TRUE(lanes.ok());
  std::multiset<uint64_t> got(lanes->begin(), lanes->end());
  EXPECT_EQ(got, (std::multiset<uint64_t>{4, 12}));
  lanes = stale_lane_numbers(dir.path(), 1);
  ASSERT_TRUE(lanes.ok());
  EXPECT_EQ(std::multiset<uint64_t>(lanes->begin(), lanes->end()), (std::multiset<uint64_t>{1, 3, 4, 12}));
  // The same number under two spellings comes twice.
  fs::create_directories(dir.path() / "lane-+12");
  lanes = stale_lane_numbers(dir.path(), 10);
  ASSERT_TRUE(lanes.ok());
  EXPECT_EQ(lanes->size(), 2u);
  EXPECT_FALSE(stale_lane_numbers(dir.path() / "missing", 1).ok());
}

}  // namespace
}  // namespace corvane::engine

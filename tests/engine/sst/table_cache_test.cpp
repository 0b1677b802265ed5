#include "engine/sst/table_cache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/sst/atomic_write.h"
#include "util/logging.h"

#include "sst_test_util.h"

namespace corvane::engine::sst {
namespace {

using testing::ScratchDir;

testing::Entries one_entry(const std::string& user) {
  return {{make_internal_key(user, 1, ValueType::Put), "v-" + user}};
}

TEST(TableFileNames, Padding) {
  struct Case {
    uint64_t number;
    bool graph;
    const char* want;
  } cases[] = {{42, false, "000042.sst"},
               {999999, false, "999999.sst"},
               {1000000, false, "1000000.sst"},
               {1234567, false, "1234567.sst"},
               {7, true, "000007.gsst"}};
  for (const auto& c : cases) EXPECT_EQ(table_file_name(c.number, c.graph), c.want);
  EXPECT_EQ(cf_dir_name(7), "cf-000007");
  EXPECT_EQ(table_file_path_in("/db/sst", 42, true, std::string("cf-000007")), "/db/sst/cf-000007/000042.gsst");
}

TEST(TableCache, CapacityOneKeepsOnlyTheLatestButReadersStayUsable) {
  ScratchDir dir;
  testing::build_table(dir.file("000001.sst"), 1, one_entry("a"));
  testing::build_table(dir.file("000002.sst"), 2, one_entry("b"));
  TableCache cache(dir.path().string(), std::make_shared<BlockCache>(1 << 20, 1), default_filter_policy(), 0);
  auto a = cache.find_table_by_number(1);
  ASSERT_TRUE(a.ok());
  auto b = cache.find_table_by_number(2);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(2));
  auto r = (*a)->get("a");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->second, "v-a");
  // A hit returns the same reader.
  auto b2 = cache.find_table_by_number(2);
  EXPECT_EQ(b2->get(), b->get());
}

TEST(TableCache, LeastRecentlyUsedGoesFirst) {
  ScratchDir dir;
  for (uint64_t n = 1; n <= 3; ++n) testing::build_table(dir.file(table_file_name(n, false)), n, one_entry("k"));
  TableCache cache(dir.path().string(), nullptr, nullptr, 2);
  ASSERT_TRUE(cache.find_table_by_number(1).ok());
  ASSERT_TRUE(cache.find_table_by_number(2).ok());
  ASSERT_TRUE(cache.find_table_by_number(1).ok());  // 1 is now newer than 2
  ASSERT_TRUE(cache.find_table_by_number(3).ok());
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
}

TEST(TableCache, ColumnFamilyDirectoryResolution) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "cf-000007");
  // A graph table directly in the table directory (as in a checkpoint) is found.
  testing::build_table(dir.file("000005.gsst"), 5, one_entry("g"));
  testing::build_table((dir.path() / "cf-000007" / "000006.gsst").string(), 6, one_entry("h"));
  TableCache cache(dir.path().string(), nullptr, nullptr, 10);
  FileMetaData f5 = FileMetaData::make(5, 0, 1, "", "");
  f5.file_type = FileType::GraphSst;
  FileMetaData f6 = f5;
  f6.file_number = 6;
  FileMetaData f8 = f5;
  f8.file_number = 8;
  auto t5 = cache.find_table(f5, std::string("cf-000007"));
  ASSERT_TRUE(t5.ok()) << t5.error().to_string();
  EXPECT_EQ((*t5)->path(), dir.file("000005.gsst"));
  auto t6 = cache.find_table(f6, std::string("cf-000007"));
  ASSERT_TRUE(t6.ok());
  EXPECT_EQ((*t6)->path(), (dir.path() / "cf-000007" / "000006.gsst").string());
  auto t8 = cache.find_table(f8, std::string("cf-000007"));
  ASSERT_FALSE(t8.ok());
  EXPECT_NE(t8.error().detail().find("cf-000007/000008.gsst"), std::string::npos) << t8.error().detail();
  EXPECT_FALSE(cache.contains(8));
}

TEST(TableCache, EvictAndRetainLive) {
  ScratchDir dir;
  for (uint64_t n = 1; n <= 3; ++n) testing::build_table(dir.file(table_file_name(n, false)), n, one_entry("k"));
  TableCache cache(dir.path().string(), nullptr, nullptr, 10);
  for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(cache.find_table_by_number(n).ok());
  EXPECT_NE(cache.evict(2), nullptr);
  EXPECT_EQ(cache.evict(2), nullptr);
  cache.retain_live({3});
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(3));
  cache.retain_live({});
  EXPECT_EQ(cache.size(), 0u);
}

// Readers racing to pin tables never pin more than half the capacity, every pinned reader is
// marked pinned (so the cache keeps it), and the open tables stay within the capacity.
TEST(TableCache, ConcurrentPinsStayWithinHalfTheCapacity) {
  ScratchDir dir;
  constexpr uint64_t kFiles = 48;
  constexpr uint64_t kCapacity = 8;
  for (uint64_t n = 1; n <= kFiles; ++n)
    testing::build_table(dir.file(table_file_name(n, false)), n, one_entry("k" + std::to_string(n)));
  TableCache cache(dir.path().string(), nullptr, nullptr, kCapacity);
  for (int round = 0; round < 20; ++round) {
    std::vector<FileMetaData> files(kFiles);
    for (uint64_t n = 1; n <= kFiles; ++n) files[n - 1].file_number = n;
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 12) {
        }
        for (uint64_t i = 0; i < kFiles; ++i) {
          auto& f = files[(i * 7 + static_cast<uint64_t>(t) * 5) % kFiles];
          auto r = cache.reader_for(f, std::nullopt);
          if (!r.ok() || !(*r)->get("k").ok()) failed = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(failed.load());
    uint64_t pinned_records = 0;
    for (const auto& f : files) {
      if (const Table* t = f.pinned_table.get()) {
        ++pinned_records;
        EXPECT_TRUE(t->pinned()) << "round " << round << " file " << f.file_number;
      }
    }
    EXPECT_LE(cache.pinned_count(), kCapacity / 2) << "round " << round;
    EXPECT_EQ(cache.pinned_count(), pinned_records) << "round " << round;
    EXPECT_LE(cache.size(), kCapacity) << "round " << round;
    files.clear();  // the records go, and their pins with them
    EXPECT_EQ(cache.pinned_count(), 0u);
  }
}

TEST(AtomicWrite, CommitRenamesAndRenameFailureKeepsTemp) {
  ScratchDir dir;
  std::string tmp = dir.file("x.tmp");
  {
    auto w = open_writable_file(tmp);
    ASSERT_TRUE((*w)->append("hello").ok());
    auto st = atomic_write::commit(**w, tmp, dir.file("x"));
    ASSERT_TRUE(st.ok());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("x")));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  {
    auto w = open_writable_file(tmp);
    ASSERT_TRUE((*w)->append("again").ok());
    auto st = atomic_write::commit(**w, tmp, dir.file("missing-dir/x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), DbErrorKind::kIo);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp));
}

// A rename whose directory cannot be flushed is not durable, so the commit must not report success.
TEST(AtomicWrite, CommitFailsWhenTheDirectoryCannotBeFlushed) {
  ScratchDir dir;
  const std::string final_path = dir.file("000009.sst");
  const std::string tmp = atomic_write::tmp_path(final_path);
  (void)util::logger("corvane::engine::sst::atomic_write");  // its sinks are made here, not in the child
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = open_writable_file(tmp);
    if (!w.ok() || !(*w)->append("table").ok()) ::_exit(11);
    if (!testing::refuse_directory_opens()) ::_exit(12);
    auto st = atomic_write::commit(**w, tmp, final_path);
    ::_exit(st.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the commit reported success without flushing the directory";
  EXPECT_TRUE(std::filesystem::exists(final_path));  // the rename itself happened
}

TEST(AtomicWrite, WriteFileReplacesWholeAndDiscardIgnoresMissing) {
  ScratchDir dir;
  std::string final_path = dir.file("000007.del");
  ASSERT_TRUE(atomic_write::write_file(final_path, "old contents").ok());
  // A stale temporary file from an earlier run does not get in the way.
  {
    std::ofstream stale(atomic_write::tmp_path(final_path));
    stale << "stale stale stale stale";
  }
  ASSERT_TRUE(atomic_write::write_file(final_path, "new").ok());
  std::ifstream in(final_path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "new");
  EXPECT_FALSE(std::filesystem::exists(atomic_write::tmp_path(final_path)));
  ASSERT_TRUE(atomic_write::write_file(dir.file("empty"), "").ok());
  EXPECT_EQ(std::filesystem::file_size(dir.file("empty")), 0u);
  atomic_write::discard_tmp(dir.file("does-not-exist"));
  auto bad = atomic_write::write_file(dir.file("no-such-dir/x"), "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), DbErrorKind::kIo);
}

}  // namespace
}  // namespace corvane::engine::sst

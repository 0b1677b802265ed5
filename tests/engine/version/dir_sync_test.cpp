// Directory flushes of the version set, observed by wrapping fsync for this test binary.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/version/delete_source.h"
#include "version_set_test_util.h"

namespace {

std::mutex synced_mu;
std::set<std::string>& synced_dirs() {
  static std::set<std::string> dirs;
  return dirs;
}

}  // namespace

// Every fsync in this binary is recorded by the path of its descriptor, then done as usual.
extern "C" int fsync(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    std::lock_guard lock(synced_mu);
    synced_dirs().insert(std::string(target, static_cast<size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace corvane::engine::version {
namespace {

bool was_synced(const std::string& path) {
  std::string want = std::filesystem::canonical(path).string();
  std::lock_guard lock(synced_mu);
  return synced_dirs().count(want) > 0;
}

TEST(DirSyncTest, FreshDatabaseFlushesTheManifestDirectory) {
  testing::DbDir db;
  {
    std::lock_guard lock(synced_mu);
    synced_dirs().clear();
  }
  auto vs = db.open();
  ASSERT_TRUE(vs.ok()) << vs.error().to_string();
  // CURRENT names the new MANIFEST, so the MANIFEST's directory entry must be durable too.
  EXPECT_TRUE(was_synced(db.paths().root));
  EXPECT_TRUE(was_synced(db.paths().manifest_dir));
}

TEST(DirSyncTest, DeleteSourceInANewFamilyDirectoryFlushesBothDirectories) {
  testing::DbDir db;
  {
    std::lock_guard lock(synced_mu);
    synced_dirs().clear();
  }
  DeleteSource set;
  set.insert(std::nullopt, 42);
  ASSERT_TRUE(write_delete_source(db.paths().sst_dir, 3, "cf-000009", set).ok());
  EXPECT_TRUE(was_synced(db.paths().sst_dir)) << "entry of the new family directory";
  EXPECT_TRUE(was_synced(db.paths().sst_dir + "/cf-000009")) << "entry of the file";
}

}  // namespace
}  // namespace corvane::engine::version

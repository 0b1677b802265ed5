// Directory flushes of the file layer, observed by wrapping fsync for this test binary.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "io/file_system.h"

namespace {

std::mutex synced_mu;
std::set<std::string> synced;

}  // namespace

// Every fsync in this binary is recorded by the path of its descriptor, then done as usual.
extern "C" int fsync(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    std::lock_guard lock(synced_mu);
    synced.insert(std::string(target, static_cast<size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace corvane::io {
namespace {

TEST(DirSyncTest, CreatedDirectoriesAreFlushedIntoTheirParents) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "io-sync-XXXXXX").string();
  const std::string root = std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
  {
    std::lock_guard lock(synced_mu);
    synced.clear();
  }
  ASSERT_TRUE(posix_file_system()->create_dirs(root + "/a/b").ok());
  {
    std::lock_guard lock(synced_mu);
    EXPECT_TRUE(synced.count(root)) << "entry of a/ in its parent";
    EXPECT_TRUE(synced.count(root + "/a")) << "entry of b/ in a/";
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::io

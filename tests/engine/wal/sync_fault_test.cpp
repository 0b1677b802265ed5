// A new WAL segment is used only once its directory entry reached the disk.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/wal/wal_rotation.h"
#include "support/fsync_fault.h"

namespace corvane::engine {
namespace {

std::string make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wal-sync-XXXXXX").string();
  return std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
}

TEST(WalSyncFault, FailedDirectorySyncIsAnError) {
  const std::string dir = make_dir();
  {
    corvane::testing::FsyncFault fault(dir, EIO);
    Status st = sync_wal_dir(dir);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(std::string(st.message()).find("fsync directory " + dir), std::string::npos) << st;
    EXPECT_EQ(fault.hits(), 1);
  }
  EXPECT_TRUE(sync_wal_dir(dir).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::engine

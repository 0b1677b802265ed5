// A snapshot is saved only when both its file and its directory entry reached the disk.
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "metadata/snapshot_store.h"
#include "support/fsync_fault.h"

namespace corvane::metadata {
namespace {

TEST(SnapshotStoreSyncFault, FailedSyncFailsTheSave) {
  struct Case {
    const char* name;
    std::string target;  // below <data>/metadata; "" is the directory itself
    int err;
    bool saved;
  };
  const std::string tmp_name =
      std::filesystem::path(metadata_snapshot_file_name(9)).replace_extension(".tmp").string();
  const Case cases[] = {
      {"directory EIO", "", EIO, false},
      {"snapshot file EIO", tmp_name, EIO, false},
      {"snapshot file EINVAL", tmp_name, EINVAL, false},
      // A file system that cannot sync directories at all has nothing more to make durable.
      {"directory EINVAL", "", EINVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = testing::temp_dir("syncfault");
    auto store = open_metadata_snapshot_store(data);
    ASSERT_TRUE(store.ok()) << store.status();
    const std::string dir = (data / "metadata").string();
    corvane::testing::FsyncFault fault(c.target.empty() ? dir : dir + "/" + c.target, c.err);
    Status st = (*store)->save_metadata_snapshot(9, 1, testing::reference_state());
    EXPECT_EQ(st.ok(), c.saved) << st;
    EXPECT_GT(fault.hits(), 0);
  }
}

}  // namespace
}  // namespace corvane::metadata

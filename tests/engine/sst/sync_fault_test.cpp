// A file is published only when its data and its directory entry reached the disk.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/sst/atomic_write.h"
#include "support/fsync_fault.h"

namespace corvane::engine::sst::atomic_write {
namespace {

std::string make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sst-sync-XXXXXX").string();
  return std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
}

TEST(AtomicWriteSyncFault, FailedSyncFailsThePublication) {
  struct Case {
    const char* name;
    bool on_dir;  // else the temporary file
    int err;
    bool ok;
  };
  const Case cases[] = {
      {"directory EIO", true, EIO, false},
      {"directory EINVAL (cannot sync directories)", true, EINVAL, true},
      {"file EIO", false, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_dir();
    const std::string path = dir + "/OUT";
    corvane::testing::FsyncFault fault(c.on_dir ? dir : path + ".tmp", c.err);
    DbStatus st = write_file(path, "payload");
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().to_string());
    EXPECT_GT(fault.hits(), 0);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace corvane::engine::sst::atomic_write

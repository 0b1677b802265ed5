// Directory and file syncs of the file layer, observed and failed on purpose by replacing fsync
// for this test binary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "io/file_system.h"
#include "support/fsync_fault.h"

namespace corvane::io {
namespace {

using corvane::testing::FsyncFault;

std::string make_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "io-sync-XXXXXX").string();
  return std::filesystem::canonical(::mkdtemp(tmpl.data())).string();
}

TEST(DirSyncTest, CreatedDirectoriesAreFlushedIntoTheirParents) {
  const std::string root = make_root();
  corvane::testing::clear_synced();
  ASSERT_TRUE(posix_file_system()->create_dirs(root + "/a/b").ok());
  EXPECT_TRUE(corvane::testing::was_synced(root)) << "entry of a/ in its parent";
  EXPECT_TRUE(corvane::testing::was_synced(root + "/a")) << "entry of b/ in a/";
  std::filesystem::remove_all(root);
}

// One policy for every sync: a failure is an error naming the operation and the path, except a
// directory on a file system that cannot sync directories at all (EINVAL, ENOTSUP).
TEST(SyncPolicyTest, FailedSyncsAreErrorsExceptUnsupportedDirectorySync) {
  enum class Call { kDir, kFsDir, kData, kAll, kFileSync };
  struct Case {
    const char* name;
    Call call;
    int err;
    bool ok;
    const char* op;  // expected at the start of the message
  };
  const Case cases[] = {
      {"dir EIO", Call::kDir, EIO, false, "fsync directory"},
      {"dir ENOSPC", Call::kDir, ENOSPC, false, "fsync directory"},
      {"dir EINVAL", Call::kDir, EINVAL, true, ""},
      {"dir ENOTSUP", Call::kDir, ENOTSUP, true, ""},
      {"FileSystem dir EIO", Call::kFsDir, EIO, false, "fsync directory"},
      {"FileSystem dir EINVAL", Call::kFsDir, EINVAL, true, ""},
      {"data EIO", Call::kData, EIO, false, "fdatasync"},
      {"data EINVAL", Call::kData, EINVAL, false, "fdatasync"},
      {"all EIO", Call::kAll, EIO, false, "fsync"},
      {"all ENOTSUP", Call::kAll, ENOTSUP, false, "fsync"},
      {"File::sync EIO", Call::kFileSync, EIO, false, "fdatasync"},
  };
  const std::string root = make_root();
  const std::string file = root + "/f";
  {
    auto f = posix_file_system()->open(file, OpenMode::kWriteTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write("x").ok());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool on_dir = c.call == Call::kDir || c.call == Call::kFsDir;
    FsyncFault fault(on_dir ? root : file, c.err);
    Status st;
    if (c.call == Call::kDir) {
      st = sync_dir(root);
    } else if (c.call == Call::kFsDir) {
      st = posix_file_system()->sync_dir(root);
    } else if (c.call == Call::kFileSync) {
      auto f = posix_file_system()->open(file, OpenMode::kAppendExisting);
      ASSERT_TRUE(f.ok());
      st = (*f)->sync();
    } else {
      int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      st = c.call == Call::kData ? sync_data(fd, file) : sync_all(fd, file);
      ::close(fd);
    }
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_EQ(st.ok(), c.ok) << st;
    if (!c.ok) {
      const std::string msg(st.message());
      EXPECT_EQ(msg.rfind(c.op, 0), 0u) << msg;
      EXPECT_NE(msg.find(on_dir ? root : file), std::string::npos) << msg;
      EXPECT_NE(msg.find("os error " + std::to_string(c.err)), std::string::npos) << msg;
    }
  }
  std::filesystem::remove_all(root);
}

TEST(SyncPolicyTest, MissingDirectoryIsNotFound) {
  const std::string root = make_root();
  Status st = sync_dir(root + "/gone");
  EXPECT_TRUE(absl::IsNotFound(st)) << st;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::io

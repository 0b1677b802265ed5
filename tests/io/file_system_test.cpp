#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "io/fault_file_system.h"
#include "io/file_system.h"

namespace corvane::io {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "io-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return join_path(dir_, name); }
  std::string dir_;
};

std::string read_all(File& f) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = f.read(buf, sizeof(buf));
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(FileSystemTest, OpenModes) {
  FileSystem* fs = posix_file_system();
  EXPECT_TRUE(absl::IsNotFound(fs->open(path("a"), OpenMode::kRead).status()));
  EXPECT_TRUE(absl::IsNotFound(fs->open(path("a"), OpenMode::kAppendExisting).status()));
  {
    auto f = fs->open(path("a"), OpenMode::kAppend);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write("hello ").ok());
    ASSERT_TRUE((*f)->sync().ok());
  }
  {
    auto f = fs->open(path("a"), OpenMode::kReadAppend);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(read_all(**f), "hello ");
    ASSERT_TRUE((*f)->write("world").ok());
    EXPECT_EQ(*(*f)->size(), 11u);
    ASSERT_TRUE((*f)->truncate(5).ok());
    EXPECT_EQ(*(*f)->size(), 5u);
    // Writes go to the end even after a truncation.
    ASSERT_TRUE((*f)->write("!").ok());
    ASSERT_TRUE((*f)->close().ok());
  }
  auto f = fs->open(path("a"), OpenMode::kRead);
  EXPECT_EQ(read_all(**f), "hello!");
  {
    auto t = fs->open(path("a"), OpenMode::kWriteTruncate);
    ASSERT_TRUE((*t)->write("x").ok());
  }
  EXPECT_EQ(fs->stat(path("a"))->size, 1u);
}

TEST_F(FileSystemTest, DirectoriesRenameRemove) {
  FileSystem* fs = posix_file_system();
  ASSERT_TRUE(fs->create_dirs(path("x/y/z")).ok());
  ASSERT_TRUE(fs->create_dirs(path("x/y/z")).ok());
  EXPECT_TRUE(fs->stat(path("x/y/z"))->is_dir);
  ASSERT_TRUE(fs->open(path("x/f.tmp"), OpenMode::kAppend).ok());
  ASSERT_TRUE(fs->rename(path("x/f.tmp"), path("x/f")).ok());
  auto names = fs->list_dir(path("x"));
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "y"}));
  EXPECT_TRUE(fs->sync_dir(path("x")).ok());
  ASSERT_TRUE(fs->remove(path("x/f")).ok());
  EXPECT_TRUE(absl::IsNotFound(fs->remove(path("x/f"))));
  EXPECT_TRUE(absl::IsNotFound(fs->list_dir(path("nope")).status()));
  EXPECT_FALSE(fs->sync_dir(path("nope")).ok());
  // A path through a file is not a directory.
  ASSERT_TRUE(fs->open(path("plain"), OpenMode::kAppend).ok());
  EXPECT_FALSE(fs->create_dirs(path("plain/sub")).ok());
}

TEST_F(FileSystemTest, FaultRules) {
  FaultFileSystem fs;
  fs.fail(FsOp::kSync, "target", 2, 1);
  fs.fail(FsOp::kWrite, "torn", 1, 0, 3);
  auto f = fs.open(path("target"), OpenMode::kAppend);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->sync().ok());   // skipped
  EXPECT_FALSE((*f)->sync().ok());  // fails twice
  auto st = (*f)->sync();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("fdatasync"), std::string::npos);
  EXPECT_TRUE((*f)->sync().ok());
  EXPECT_EQ(fs.calls(FsOp::kSync), 4u);
  EXPECT_EQ(fs.injected(FsOp::kSync), 2u);

  auto g = fs.open(path("torn"), OpenMode::kAppend);
  EXPECT_FALSE((*g)->write("abcdef").ok());
  EXPECT_EQ(std::filesystem::file_size(path("torn")), 3u);
  EXPECT_TRUE((*g)->write("gh").ok());
  EXPECT_EQ(std::filesystem::file_size(path("torn")), 5u);

  fs.fail(FsOp::kListDir, "", -1);
  EXPECT_FALSE(fs.list_dir(dir_).ok());
  EXPECT_FALSE(fs.list_dir(dir_).ok());
  fs.clear();
  EXPECT_TRUE(fs.list_dir(dir_).ok());
}

}  // namespace
}  // namespace corvane::io

#include "boot/data_dir_lock.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace corvane::boot {
namespace {

namespace fs = std::filesystem;

class DataDirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("corvane_lock_" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DataDirLockTest, CreatesDirectoryAndExcludesSecondHolder) {
  const std::string dir = (root_ / "a" / "b").string();
  auto first = lock_data_dir(dir);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_TRUE(fs::exists(dir + "/LOCK"));
  EXPECT_EQ(first->path(), dir + "/LOCK");

  auto second = lock_data_dir(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(std::string(second.status().message()),
            "data dir " + dir + " is already locked by another keldrun process — refusing to start (this prevents "
            "corrupting the live cluster). Stop the other process first; if you are sure no one else is using this "
            "dir, delete " + dir + "/LOCK and retry. Underlying error: Resource temporarily unavailable (os error 11)");

  first = DataDirLock();  // closing the file releases the lock; the file stays
  EXPECT_TRUE(fs::exists(dir + "/LOCK"));
  EXPECT_TRUE(lock_data_dir(dir).ok());
}

TEST_F(DataDirLockTest, PathThatIsAFileFails) {
  fs::create_directories(root_);
  std::ofstream(root_ / "plain");
  auto lock = lock_data_dir((root_ / "plain").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(std::string(lock.status().message()).rfind("create data dir " + (root_ / "plain").string() + ": ", 0), 0u)
      << lock.status();
}

TEST_F(DataDirLockTest, ExistingLockFileKeepsItsContents) {
  fs::create_directories(root_);
  std::ofstream(root_ / "LOCK") << "left by an earlier run";
  ASSERT_TRUE(lock_data_dir(root_.string()).ok());
  EXPECT_EQ(corvane::testing::read_file((root_ / "LOCK").string()), "left by an earlier run");
}

// Two real processes: the second fails at once; after kill -9 of the first, a new one
// takes the lock although the file is still there.
pid_t spawn_probe(const std::string& dir, const std::string& log) {
  return corvane::testing::spawn(corvane::testing::sibling_program("lock_probe"),
                                 {.args = {dir}, .env = {}, .unset = {}, .stderr_path = log, .stdout_path = ""});
}

using corvane::testing::read_file;
using corvane::testing::wait_for_text;

TEST_F(DataDirLockTest, SecondProcessFailsAndCrashReleases) {
  const std::string dir = (root_ / "data").string();
  fs::create_directories(root_);
  const std::string log_a = (root_ / "a.log").string(), log_b = (root_ / "b.log").string(),
                    log_c = (root_ / "c.log").string();
  const pid_t a = spawn_probe(dir, log_a);
  ASSERT_TRUE(wait_for_text(log_a, "acquired exclusive lock on " + dir + "/LOCK")) << read_file(log_a);

  const auto start = std::chrono::steady_clock::now();
  const pid_t b = spawn_probe(dir, log_b);
  int status = 0;
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no waiting for the lock
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(read_file(log_b).find("Error: data dir " + dir + " is already locked by another keldrun process"),
            std::string::npos)
      << read_file(log_b);
  EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), 0) << "the first process is not disturbed";

  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
  ASSERT_TRUE(fs::exists(dir + "/LOCK"));
  const pid_t c = spawn_probe(dir, log_c);
  EXPECT_TRUE(wait_for_text(log_c, "acquired exclusive lock on " + dir + "/LOCK")) << read_file(log_c);
  ::kill(c, SIGKILL);
  ::waitpid(c, nullptr, 0);
}

}  // namespace
}  // namespace corvane::boot

#include "util/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scoped_env.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("corvane_logging_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    detail::reset_logging_for_tests();
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST(LogLine, Format) {
  const auto t = std::chrono::system_clock::from_time_t(1801439999) + std::chrono::milliseconds(640);
  EXPECT_EQ(format_log_line(t, spdlog::level::warn, "corvane::metrics", "[DB] stalled"),
            "2027-01-31T23:59:59Z [WARN] corvane::metrics: [DB] stalled\n");
  EXPECT_EQ(format_log_line(t, spdlog::level::err, "x", "m"), "2027-01-31T23:59:59Z [ERROR] x: m\n");
}

TEST_F(LoggingTest, RetentionKeepsFiveNewestOfTheProgram) {
  fs::create_directories(dir_);
  for (int i = 0; i < 6; ++i) std::ofstream(dir_ / ("keldrun_170000000" + std::to_string(i) + ".log"));
  std::ofstream(dir_ / "gateway_1600000000.log");
  std::ofstream(dir_ / "keldrun_1600000000.txt");

  auto opened = detail::open_log_file(dir_.string(), "keldrun", 1800000000);
  ASSERT_TRUE(opened.ok()) << opened.status();
  ::close(opened->second);
  EXPECT_EQ(opened->first, dir_.string() + "/keldrun_1800000000.log");
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "gateway_1600000000.log", "keldrun_1600000000.txt", "keldrun_1700000002.log",
                         "keldrun_1700000003.log", "keldrun_1700000004.log", "keldrun_1700000005.log",
                         "keldrun_1800000000.log"}));
}

TEST_F(LoggingTest, SameSecondAppends) {
  for (const char* text : {"first\n", "second\n"}) {
    auto opened = detail::open_log_file(dir_.string(), "keldrun", 1800000000);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(::write(opened->second, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(opened->second);
  }
  EXPECT_EQ(read(dir_ / "keldrun_1800000000.log"), "first\nsecond\n");
}

TEST_F(LoggingTest, UncreatableDirectoryFails) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file");
  auto opened = detail::open_log_file((dir_ / "file" / "sub").string(), "keldrun", 1);
  EXPECT_EQ(opened.status().message(), "failed to create LOG_DIR");
}

TEST_F(LoggingTest, WritesLinesToFileAndHonoursLevelFilter) {
  ScopedEnv env("LOG_DIR", dir_.string());
  env.set("SPDLOG_LEVEL", "warn");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(detail::try_init_logging("keldrun").ok());
  EXPECT_FALSE(detail::try_init_logging("keldrun").ok());  // installed once
  auto log = logger("corvane::util::logging_test");
  log->info("[Test] hidden");
  log->warn("[Test] shown {}", 7);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto files = names();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read(dir_ / files[0]);
  EXPECT_NE(err.find("Logging to " + (dir_ / files[0]).string()), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("Z [WARN] corvane::util::logging_test: [Test] shown 7\n"), std::string::npos);
  EXPECT_NE(err.find("[WARN] corvane::util::logging_test: [Test] shown 7"), std::string::npos);
}

TEST_F(LoggingTest, WithoutLogDirNoFileAndNoNotice) {
  ScopedEnv env("LOG_DIR", std::nullopt);
  env.set("SPDLOG_LEVEL", std::nullopt);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(detail::try_init_logging("keldrun").ok());
  logger("corvane::t")->info("hello");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Logging to"), std::string::npos);
  EXPECT_NE(err.find("[INFO] corvane::t: hello"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace corvane::util

#include "util/gates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"

namespace corvane::util {
namespace {

using corvane::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;
using Action = MemCeilingBreach::Action;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(MemCeiling, ParsesCeiling) {
  EXPECT_EQ(parse_mem_ceiling("+1000"), 1000u);
  EXPECT_EQ(parse_mem_ceiling("4096"), 4096u);
  for (const char* off : {"0", "abc", "+", "-", "", " 5", "18446744073709551616"}) {
    EXPECT_FALSE(parse_mem_ceiling(std::string(off)).has_value()) << off;
  }
  EXPECT_FALSE(parse_mem_ceiling(std::nullopt).has_value());
  EXPECT_GT(process_resident_bytes().value_or(0), 0u);
}

TEST(MemCeiling, OnlyConsecutiveBreachesFailFast) {
  MemCeilingBreach b;
  EXPECT_EQ(b.sample(200, 100), Action::kWarn);
  EXPECT_EQ(b.sample(100, 100), Action::kNone);  // at the ceiling is fine
  EXPECT_EQ(b.sample(200, 100), Action::kWarn);  // warned again, still running
  EXPECT_EQ(b.sample(200, 100), Action::kFailFast);
}

TEST(MemCeiling, ZeroStartsNoWatchdog) {
  ScopedEnv env("CORVANE_MEM_CEILING_BYTES", "0");
  ::testing::internal::CaptureStderr();
  spawn_mem_ceiling_watchdog("data-node");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("watchdog armed"), std::string::npos);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MemCeiling, ProcessAboveCeilingExits87) {
  std::string self(4096, '\0');
  self.resize(static_cast<size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));
  std::string probe = self.substr(0, self.rfind('/')) + "/mem_ceiling_probe";
  const std::string log = ::testing::TempDir() + "/mem_ceiling_probe_" + std::to_string(::getpid()) + ".log";

  ScopedEnv env("CORVANE_MEM_CEILING_BYTES", "1");
  env.set("LOG_DIR", std::nullopt);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {probe.data(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const double took = seconds_since(start);
  const std::string text = read_file(log);
  ::unlink(log.c_str());

  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 87);
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 20.0);
  EXPECT_NE(text.find("[data-node] mem-ceiling watchdog armed: exit(87) if the process footprint exceeds 1 bytes on "
                      "two consecutive 5s samples (CORVANE_MEM_CEILING_BYTES=0 disables)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("exceeds the CORVANE_MEM_CEILING_BYTES ceiling (1); one more consecutive breach fails fast"),
            std::string::npos);
  const std::string fail = "[data-node] FAIL-FAST: process memory ";
  const size_t at = text.find(fail);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("exceeded the CORVANE_MEM_CEILING_BYTES ceiling (1) on consecutive samples — exiting 87 rather "
                      "than dragging the whole box into swap. The dirty-shutdown marker stays armed; the next boot "
                      "reconciles.\n",
                      at),
            std::string::npos);
  EXPECT_NE(text.find("\n" + fail), std::string::npos) << "the bare line on standard error";
}

TEST(HeavyGraphGate, ThresholdAndSwitch) {
  HeavyGraphGate gate(true, 1000, std::chrono::seconds(1));
  EXPECT_FALSE(gate.acquire("small", 999));
  const bool held = gate.acquire("exact", 1000);
  EXPECT_TRUE(held);
  gate.release(held);
  gate.release(false);  // not held: nothing happens

  HeavyGraphGate off(false, 1000, std::chrono::seconds(100));
  const auto start = Clock::now();
  EXPECT_FALSE(off.acquire("a", UINT64_MAX));
  EXPECT_FALSE(off.acquire("b", UINT64_MAX));
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(HeavyGraphGate, SecondJobWaitsForRelease) {
  HeavyGraphGate gate(true, 1, std::chrono::seconds(30));
  ASSERT_TRUE(gate.acquire("first", 10 << 20));
  ::testing::internal::CaptureStderr();
  std::atomic<bool> admitted{false};
  std::thread second([&] {
    const bool held = gate.acquire("second", 5 << 20);
    admitted = held;
    gate.release(held);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(admitted.load());
  gate.release(true);
  second.join();
  EXPECT_TRUE(admitted.load());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[HeavyGraphGate] 'second' (5 MiB) waiting for 'first' to finish"), std::string::npos) << err;
  EXPECT_NE(err.find("[HeavyGraphGate] 'second' admitted after waiting"), std::string::npos);
}

TEST(HeavyGraphGate, StuckHolderTimesOut) {
  HeavyGraphGate gate(true, 1, std::chrono::seconds(1));
  ASSERT_TRUE(gate.acquire("stuck", 1));
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_FALSE(gate.acquire("late", 3 << 20));
  const double took = seconds_since(start);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  EXPECT_NE(err.find("[ERROR] corvane::util::heavy_graph_gate: [HeavyGraphGate] 'late' (3 MiB) waited 1s for 'stuck' "
                     "— proceeding WITHOUT the gate"),
            std::string::npos)
      << err;
}

TEST(RateLimiter, PacesAfterTheBucketEmpties) {
  RateLimiter limiter(1000);
  auto start = Clock::now();
  limiter.acquire(600);
  EXPECT_LT(seconds_since(start), 0.1);  // full bucket
  start = Clock::now();
  limiter.acquire(600);  // 200 bytes short at 1000/s
  EXPECT_GE(seconds_since(start), 0.15);
  EXPECT_LT(seconds_since(start), 1.0);

  RateLimiter unlimited(0);
  start = Clock::now();
  unlimited.acquire(UINT64_MAX);
  EXPECT_LT(seconds_since(start), 0.1);
}

TEST(RateLimiter, RequestLargerThanRateCompletes) {
  RateLimiter limiter(10000);
  const auto start = Clock::now();
  limiter.acquire(13000);  // one full bucket, then 3000 more bytes at 10000/s
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_LT(seconds_since(start), 2.0);
}

}  // namespace
}  // namespace corvane::util

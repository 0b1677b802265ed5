#include "util/hlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace corvane::util {
namespace {

TEST(Hlc, CountsWithinOneMillisecondAndCarries) {
  Hlc clock;
  const uint64_t t = 1'800'000'000'000;
  EXPECT_EQ(clock.now_at(t), (HlcTimestamp{t, 0}));
  EXPECT_EQ(clock.now_at(t), (HlcTimestamp{t, 1}));
  for (int i = 2; i <= 65535; ++i) clock.now_at(t);
  EXPECT_EQ(clock.now_at(t), (HlcTimestamp{t + 1, 0}));      // counter full: run ahead
  EXPECT_EQ(clock.now_at(t + 1), (HlcTimestamp{t + 1, 1}));  // not (t + 1, 0) again
  EXPECT_EQ(clock.now_at(t + 5), (HlcTimestamp{t + 5, 0}));
}

TEST(Hlc, WallClockStepsBack) {
  Hlc clock;
  const uint64_t t = 1'800'000'000'000;
  clock.now_at(t);
  EXPECT_EQ(clock.now_at(t - 10'000), (HlcTimestamp{t, 1}));
  EXPECT_EQ(clock.now_at(0), (HlcTimestamp{t, 2}));  // a pre-epoch clock reads as 0
}

TEST(Hlc, PhysicalPartSaturates) {
  Hlc clock;
  clock.now_at(UINT64_MAX);
  for (int i = 0; i < 65536; ++i) clock.now_at(UINT64_MAX);
  const HlcTimestamp ts = clock.now_at(UINT64_MAX);
  EXPECT_EQ(ts.physical_ms, UINT64_MAX);  // never wraps to 0
}

TEST(Hlc, ConcurrentCallsNeverRepeat) {
  auto clock = global_hlc();
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) seen[t].push_back(clock->now().packed());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Hlc, PackingAndWallClock) {
  const HlcTimestamp ts{1'800'000'000'123, 7};
  EXPECT_EQ(ts.packed(), (1'800'000'000'123ull << 16) | 7);
  EXPECT_EQ(HlcTimestamp::unpack(ts.packed()), ts);
  EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point{} + std::chrono::microseconds(2999)), 2u);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace corvane::util

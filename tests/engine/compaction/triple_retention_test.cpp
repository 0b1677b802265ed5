#include "engine/compaction/triple_retention.h"

#include <gtest/gtest.h>

namespace corvane::engine::compaction {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

std::string row(uint8_t order, uint64_t a, uint64_t b, uint64_t c, uint64_t version_time) {
  std::string k(1, static_cast<char>(order));
  for (uint64_t v : {a, b, c, ~version_time})
    for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return k;
}

std::string spo_value(bool retracted) { return std::string(8, '\0') + std::string(1, retracted ? 1 : 0) + "p"; }

TripleRetention make(uint64_t versions, uint64_t age) {
  return TripleRetention(TripleRetentionSettings{versions != 0, versions, age != 0, age, kNow});
}

TEST(TripleRetention, KeepsNewestVersionsByCount) {
  auto r = make(2, 0);
  std::vector<bool> dropped;
  for (uint64_t t : {kNow - 1, kNow - 2, kNow - 3, kNow - 4}) dropped.push_back(r.should_drop(row(2, 1, 2, 3, t), {}));
  EXPECT_EQ(dropped, (std::vector<bool>{false, false, true, true}));
}

TEST(TripleRetention, KeepsNewestOlderThanCutoff) {
  auto r = make(0, 3600);
  EXPECT_FALSE(r.should_drop(row(2, 1, 2, 3, kNow - 10), {}));
  EXPECT_FALSE(r.should_drop(row(2, 1, 2, 3, kNow - 7200), {}));
  EXPECT_TRUE(r.should_drop(row(2, 1, 2, 3, kNow - 9000), {}));
  auto r1 = make(1, 3600);
  EXPECT_FALSE(r1.should_drop(row(2, 1, 2, 3, kNow - 10), {}));
  EXPECT_FALSE(r1.should_drop(row(2, 1, 2, 3, kNow - 20), {}));
}

TEST(TripleRetention, ExpiredRetractionDropsEveryRow) {
  auto r = make(0, 3600);
  std::string v = spo_value(true);
  EXPECT_TRUE(r.should_drop(row(1, 1, 2, 3, kNow - 7200), std::string_view(v)));
  EXPECT_TRUE(r.should_drop(row(2, 2, 3, 1, kNow - 7200), {}));  // POS of (1,2,3)
  EXPECT_TRUE(r.should_drop(row(3, 3, 1, 2, kNow - 7200), {}));  // OSP of (1,2,3)
  auto keep = make(0, 3600);
  std::string live = spo_value(false);
  EXPECT_FALSE(keep.should_drop(row(1, 1, 2, 3, kNow - 7200), std::string_view(live)));
}

TEST(TripleRetention, NonTripleRowsAndSettings) {
  auto r = make(1, 0);
  std::string k = row(1, 1, 2, 3, kNow);
  EXPECT_FALSE(r.should_drop(k.substr(0, 32), {}));
  k[0] = 4;
  EXPECT_FALSE(r.should_drop(k, {}));
  EXPECT_EQ(parse_env_u64("+12"), 12u);
  EXPECT_FALSE(parse_env_u64("+"));
  EXPECT_FALSE(parse_env_u64("1x"));
  EXPECT_FALSE(parse_env_u64("99999999999999999999"));
  unsetenv("CORVANE_TRIPLE_RETENTION_VERSIONS");
  setenv("CORVANE_TRIPLE_RETENTION_TTL_S", "0", 1);
  EXPECT_FALSE(TripleRetentionSettings::from_env());
  unsetenv("CORVANE_TRIPLE_RETENTION_TTL_S");
}

}  // namespace
}  // namespace corvane::engine::compaction

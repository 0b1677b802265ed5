#include "engine/batch/tenant_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace corvane::engine {
namespace {

TEST(TenantOrderTest, SortsBooleansNumbersThenTexts) {
  const std::vector<TenantId> ordered = {
      false, true, uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{18446744073709551615u},
      std::string(""), std::string("A"), std::string("a"), std::string("ab")};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(tenant_id_less(ordered[i], ordered[i + 1])) << i;
    EXPECT_FALSE(tenant_id_less(ordered[i + 1], ordered[i])) << i;
    EXPECT_FALSE(tenant_id_less(ordered[i], ordered[i])) << i;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    auto shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(), tenant_id_less);
    EXPECT_EQ(shuffled, ordered);
  }
}

TEST(TenantOrderTest, KeysAndMixedKinds) {
  EXPECT_EQ(tenant_sort_key(uint64_t{7}), "n:00000000000000000007");
  EXPECT_EQ(tenant_sort_key(uint64_t{18446744073709551615u}), "n:18446744073709551615");
  EXPECT_EQ(tenant_sort_key(std::string("7")), "s:7");
  EXPECT_EQ(tenant_sort_key(true), "b:true");
  EXPECT_TRUE(tenant_id_less(std::string("10"), std::string("9")));
  EXPECT_TRUE(tenant_id_less(uint64_t{9}, uint64_t{10}));
  EXPECT_TRUE(tenant_id_less(uint64_t{7}, std::string("7")));
  // Bytes above 0x7f sort after ASCII (unsigned comparison).
  EXPECT_TRUE(tenant_id_less(std::string("z"), std::string("\xc3\xa9")));
}

}  // namespace
}  // namespace corvane::engine

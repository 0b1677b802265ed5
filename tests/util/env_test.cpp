#include "util/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace corvane::util {
namespace {

using corvane::testing::ScopedEnv;
constexpr const char* kVar = "CORVANE_TEST_ENV_READER";

TEST(EnvU64, NumberRule) {
  struct Case {
    std::optional<std::string> value;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 30},
      {"1000", 1000},
      {"+1000", 1000},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"0", 30},                      // zero means the default
      {"", 30},
      {"+", 30},
      {"-", 30},
      {"-5", 30},
      {"++5", 30},
      {" 5", 30},
      {"5 ", 30},
      {"5x", 30},
      {"0x10", 30},
      {"1_000", 30},
      {"18446744073709551616", 30},   // overflow is invalid, not saturated
      {"99999999999999999999999", 30},
      {"\xff\xfe", 30},               // not UTF-8 counts as unset
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_u64(kVar, 30), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(EnvU64Clamped, ClampsParsedAndDefault) {
  struct Case {
    std::optional<std::string> value;
    uint64_t def, min, max, expected;
  };
  const Case cases[] = {
      {std::nullopt, 16, 1, 64, 16},
      {"0", 16, 1, 64, 1},
      {"65", 16, 1, 64, 64},
      {"+20", 16, 1, 64, 20},
      {"-5", 16, 1, 64, 16},
      {"20 ", 16, 1, 64, 16},
      {"18446744073709551616", 16, 1, 64, 16},
      {"18446744073709551615", 16, 1, 64, 64},
      {std::nullopt, 500, 1, 100, 100},
      {"0", 30, 0, 100, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_u64_clamped(kVar, c.def, c.min, c.max), c.expected)
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(EnvU64ClampedDeathTest, MinAboveMaxStops) {
  EXPECT_DEATH(env_u64_clamped(kVar, 1, 5, 4), "min > max. min = 5, max = 4");
}

TEST(EnvFlag, WordRule) {
  struct Case {
    std::optional<std::string> value;
    bool def, expected;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {std::nullopt, false, false},
      {"TRUE", false, true},
      {"  yes  ", false, true},
      {"  YES  ", false, true},
      {"On", false, true},
      {"1", false, true},
      {"Yes\t", false, true},
      {"\xe3\x80\x80yes\xc2\xa0", false, true},  // U+3000 and U+00A0 are trimmed
      {"", true, false},
      {"0", true, false},
      {"no", true, false},
      {"false", true, false},
      {"y", true, false},
      {"2", true, false},
      {"enabled", true, false},
      {"\xef\xbd\x99\xef\xbd\x85\xef\xbd\x93", false, false},  // full-width "yes"
      {"\xff", true, true},  // not UTF-8: unset, so the default
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_flag(kVar, c.def), c.expected) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(env_bool(kVar, c.def), c.expected);
  }
  ScopedEnv unset(kVar, std::nullopt);
  EXPECT_FALSE(env_enabled(kVar));
}

TEST(ValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace corvane::util

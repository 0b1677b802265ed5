#include "network/rpc/message_limits.h"

#include <gtest/gtest.h>

namespace corvane::rpc {
namespace {

TEST(MessageLimitsTest, ParsesTheSizeVariable) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t want;
  };
  const Case cases[] = {
      {std::nullopt, 67108864}, {"", 67108864},       {"1000", 1000},         {" 1000 ", 1000},
      {"\t+2048\n", 2048},      {"0", 67108864},      {"-5", 67108864},       {"64MiB", 67108864},
      {"10 MB", 67108864},      {"abc", 67108864},    {"+", 67108864},        {"1e6", 67108864},
      {"99999999999999999999999", 67108864},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_max_message_size(c.text), c.want) << (c.text ? *c.text : "<unset>");
  }
}

TEST(MessageLimitsTest, ServiceLimits) {
  EXPECT_EQ(tollwen_limits().max_decode, std::optional<std::size_t>(4194304));
  EXPECT_FALSE(tollwen_limits().max_encode.has_value());
}

}  // namespace
}  // namespace corvane::rpc

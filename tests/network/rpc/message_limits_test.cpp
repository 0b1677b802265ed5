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
      // ASCII white space only is trimmed here; a no-break space is not a blank of this variable.
      {"\xc2\xa0" "1000", 67108864}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_max_message_size(c.text), c.want) << (c.text ? *c.text : "<unset>");
  }
}

TEST(MessageLimitsTest, ServiceLimits) {
  EXPECT_EQ(tollwen_limits().max_decode, std::optional<std::size_t>(4194304));
  EXPECT_FALSE(tollwen_limits().max_encode.has_value());
}

TEST(MessageLimitsTest, SnapshotStreamTotalSitsAboveTheDataCap) {
  // Above the data cap by an eighth plus 1 MiB, so 2048 one-MiB slices with their headers pass.
  EXPECT_EQ(snapshot_stream_total_limit(2147483648ULL), 2147483648ULL + 268435456ULL + 1048576ULL);
  EXPECT_GT(snapshot_stream_total_limit(2147483648ULL), 2147483648ULL + 2048u * 64u);
  EXPECT_EQ(snapshot_stream_total_limit(0), 1048576u);
  EXPECT_EQ(snapshot_stream_total_limit(UINT64_MAX), SIZE_MAX);  // saturates
}

}  // namespace
}  // namespace corvane::rpc

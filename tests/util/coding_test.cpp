#include "util/coding.h"
#include "util/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(Crc32c, KnownVectors) {
  EXPECT_EQ(crc32c::value("123456789"), 0xE3069283u);
  std::string zeros(32, '\0');
  std::string ones(32, '\xff');
  EXPECT_EQ(crc32c::value(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c::value(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c::value(""), 0u);
}

TEST(Crc32c, ExtendEqualsOneShot) {
  std::string s = "hello, incremental world";
  uint32_t c = crc32c::value(s.data(), 5);
  c = crc32c::extend(c, s.data() + 5, s.size() - 5);
  EXPECT_EQ(c, crc32c::value(s));
}

TEST(Crc32c, MaskRoundTrip) {
  for (uint32_t v : {0u, 1u, 0xE3069283u, 0xffffffffu}) {
    EXPECT_NE(crc32c::mask(v), v);
    EXPECT_EQ(crc32c::unmask(crc32c::mask(v)), v);
  }
}

TEST(Coding, VarintRoundTripAndRejects) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 0xffffffffull, ~0ull}) {
    std::string s;
    put_varint64(&s, v);
    EXPECT_EQ(static_cast<int>(s.size()), varint_length(v));
    std::string_view in = s;
    auto got = get_varint64(&in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
    EXPECT_TRUE(in.empty());
    // Every proper prefix is truncated.
    for (size_t i = 0; i < s.size(); ++i) {
      std::string_view part(s.data(), i);
      EXPECT_FALSE(get_varint64(&part).has_value());
    }
  }
  std::string over(10, '\xff');
  over.push_back('\x01');
  std::string_view in = over;
  EXPECT_FALSE(get_varint64(&in).has_value());
  std::string big;
  put_varint64(&big, 1ull << 32);
  std::string_view b = big;
  EXPECT_FALSE(get_varint32(&b).has_value());
  EXPECT_EQ(b.size(), big.size());
}

TEST(Coding, FixedWidth) {
  std::string s;
  put_fixed32(&s, 0x04030201u);
  put_fixed64(&s, 0x0807060504030201ull);
  put_big_endian64(&s, 0x0102030405060708ull);
  EXPECT_EQ(s.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(decode_fixed32(s.data()), 0x04030201u);
  EXPECT_EQ(decode_fixed64(s.data() + 4), 0x0807060504030201ull);
  EXPECT_EQ(s.substr(12, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(decode_big_endian64(s.data() + 12), 0x0102030405060708ull);
}

}  // namespace
}  // namespace corvane

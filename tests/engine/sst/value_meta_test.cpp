#include "engine/sst/value_meta.h"

#include <gtest/gtest.h>

#include "util/coding.h"

namespace corvane::engine::sst {
namespace {

std::string with_expiry(uint64_t expire_at, std::string_view payload) {
  std::string v;
  put_fixed64(&v, expire_at);
  v.append(payload);
  return v;
}

TEST(ValueMeta, Expiry) {
  EXPECT_TRUE(is_expired(100, 100));
  EXPECT_FALSE(is_expired(101, 100));
  EXPECT_FALSE(is_expired(0, UINT64_MAX));
  uint64_t now = now_millis();
  EXPECT_GT(now, 1600000000000ull);
}

TEST(ValueMeta, SplitAndDecode) {
  const uint64_t now = 1000;
  struct Case {
    const char* name;
    ValueType type;
    std::string value;
    uint64_t want_expire;
    std::string want_payload;
    std::optional<std::string> want_decoded;
  } cases[] = {
      {"put keeps all", ValueType::Put, with_expiry(5, "x"), 0, with_expiry(5, "x"), with_expiry(5, "x")},
      {"short merge operand", ValueType::Merge, "abcde", 0, "abcde", "abcde"},
      {"ttl exactly 8 bytes", ValueType::PutWithTTL, with_expiry(0, ""), 0, "", ""},
      {"ttl 7 bytes is absent", ValueType::PutWithTTL, "1234567", 0, "1234567", std::nullopt},
      {"ttl expired", ValueType::PutWithTTL, with_expiry(1000, "v"), 1000, "v", std::nullopt},
      {"ttl live", ValueType::PutWithTTL, with_expiry(1001, "v"), 1001, "v", "v"},
      {"merge past time still decodes", ValueType::Merge, with_expiry(10, "abcd"), 10, "abcd", "abcd"},
      {"delete", ValueType::Delete, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto [expire, payload] = split_value_meta(c.type, c.value);
    EXPECT_EQ(expire, c.want_expire) << c.name;
    EXPECT_EQ(payload, c.want_payload) << c.name;
    EXPECT_EQ(decode_entry_value(c.type, c.value, now), c.want_decoded) << c.name;
  }
}

TEST(InternalKeys, Layout) {
  EXPECT_EQ(make_internal_key("", 5, ValueType::Delete), std::string("\xff\xff\xff\xff\xff\xff\xfa\x01", 8));
  EXPECT_EQ(make_internal_key("", 1, ValueType::Put), std::string("\xff\xff\xff\xff\xff\xff\xfe\x00", 8));
  EXPECT_EQ(seek_key("a"), std::string("a\0\0\0\0\0\0\0\0", 9));
}

}  // namespace
}  // namespace corvane::engine::sst

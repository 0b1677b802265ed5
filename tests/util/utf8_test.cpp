#include "util/utf8.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::optional<std::size_t> valid_up_to;  // none: valid
  std::optional<int> error_len;
  std::string lossy;
};

TEST(Utf8Test, OneCheckerForYesNoFaultAndRepair) {
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"empty", "", {}, {}, ""},
      {"ascii past eight bytes", "plain ascii text over eight bytes", {}, {}, "plain ascii text over eight bytes"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {}, {}, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf", {}, {}, "\xf4\x8f\xbf\xbf"},
      {"overlong two bytes", "ab\xc0\x80", 2, 1, "ab" + r + r},
      {"overlong three bytes", "\xe0\x80\x80", 0, 1, r + r + r},
      {"surrogate", "\xed\xa0\x80", 0, 1, r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1, r + r + r + r},
      {"lone continuation", "x\x80y", 1, 1, "x" + r + "y"},
      {"broken third byte", "\xe2\x82x", 0, 2, r + "x"},
      {"broken fourth byte", "\xf0\x9f\x98x", 0, 3, r + "x"},
      {"truncated at the end", "abc\xe2\x82", 3, {}, "abc" + r},
      {"fault after an ASCII run", "0123456789abcdef\xff", 16, 1, "0123456789abcdef" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid_utf8(c.text), !c.valid_up_to.has_value());
    auto fault = check_utf8(c.text);
    ASSERT_EQ(fault.has_value(), c.valid_up_to.has_value());
    if (fault) {
      EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
      EXPECT_EQ(fault->error_len, c.error_len);
    }
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
  EXPECT_EQ(check_utf8("ab\xc3")->describe(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(check_utf8("ab\xc0\x80")->describe(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Utf8Test, DecodeGivesCodePointAndLength) {
  std::uint32_t cp = 0;
  EXPECT_EQ(decode_utf8("A", 0, &cp), 1u);
  EXPECT_EQ(cp, 0x41u);
  EXPECT_EQ(decode_utf8("\xc2\xa0", 0, &cp), 2u);
  EXPECT_EQ(cp, 0xa0u);
  EXPECT_EQ(decode_utf8("\xe3\x80\x80", 0, &cp), 3u);
  EXPECT_EQ(cp, 0x3000u);
  EXPECT_EQ(decode_utf8("\xf4\x8f\xbf\xbf", 0, &cp), 4u);
  EXPECT_EQ(cp, 0x10ffffu);
  EXPECT_EQ(decode_utf8("\xed\xa0\x80", 0, &cp), 0u);
  EXPECT_EQ(decode_utf8("\xe3\x80", 0, &cp), 0u);
}

// The fast check, the locating check and the repair agree on random byte strings biased towards
// multi-byte sequences.
TEST(Utf8Test, FastAndLocatingChecksAgree) {
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 24, 'a');
    for (char& ch : s) ch = static_cast<char>(pool[rng() % sizeof pool]);
    const bool valid = valid_utf8(s);
    ASSERT_EQ(valid, !check_utf8(s).has_value()) << i;
    ASSERT_TRUE(valid_utf8(utf8_lossy(s))) << i;
    if (valid) ASSERT_EQ(utf8_lossy(s), s);
  }
}

}  // namespace
}  // namespace corvane::util

#include "engine/batch/write_condition.h"

#include <gtest/gtest.h>

#include <map>

#include "hex.h"

namespace corvane::engine {
namespace {

using testing::hex;
using testing::unhex;
using WC = WriteCondition;

struct Golden {
  const char* name;
  WriteCondition cond;
  const char* hex;
};

TEST(WriteConditionTest, GoldenEncodingsRoundTrip) {
  const Golden cases[] = {
      {"if_absent", WC::IfAbsent{}, "01 00000000"},
      {"if_present", WC::IfPresent{}, "02 00000000"},
      {"if_value_equals", WC::IfValueEquals{"ab"}, "03 02000000 6162"},
      {"if_value_equals_empty", WC::IfValueEquals{""}, "03 00000000"},
      {"if_seq_equals", WC::IfSeqEquals{5}, "04 08000000 0500000000000000"},
      {"read_set", WC::IfReadSetUnchanged{{{2, 7, "k"}}},
       "05 15000000 01000000 02000000 0700000000000000 01000000 6b"},
      {"read_set_empty", WC::IfReadSetUnchanged{}, "05 04000000 00000000"},
      {"guard_below", WC::IfAbsentAndGuardBelow{9, 100, "g"},
       "06 11000000 09000000 6400000000000000 01000000 67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc;
    c.cond.encode(&enc);
    EXPECT_EQ(hex(enc), hex(unhex(c.hex)));
    EXPECT_EQ(c.cond.encoded_len(), enc.size());
    auto dec = WC::decode(enc + "trailing");
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->first, c.cond);
    EXPECT_EQ(dec->second, enc.size());
  }
}

TEST(WriteConditionTest, DecodeEdgeCases) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    size_t len;
  };
  const Case cases[] = {
      {"short_header", "01 000000", false, 0},
      {"payload_past_end", "03 05000000 6162", false, 0},
      {"seq_len_7", "04 07000000 00000000000000", false, 0},
      {"seq_len_9", "04 09000000 000000000000000000", false, 0},
      {"read_set_count0", "05 04000000 00000000", true, 9},
      {"read_set_payload_under_4", "05 03000000 000000", false, 0},
      {"read_set_item_truncated", "05 0e000000 01000000 00000000000000000000", false, 0},
      {"read_set_key_past_payload", "05 15000000 01000000 02000000 0700000000000000 02000000 6b",
       false, 0},
      {"read_set_stray_byte", "05 16000000 01000000 02000000 0700000000000000 01000000 6b ff",
       false, 0},
      {"guard_len_mismatch", "06 14000000 09000000 6400000000000000 03000000 61626364", false, 0},
      {"guard_under_16", "06 0f000000 090000006400000000000000000000", false, 0},
      {"absent_with_payload", "01 03000000 aabbcc ff", true, 8},
      {"present_with_payload", "02 01000000 aa", true, 6},
      {"tag0", "00 00000000", false, 0},
      {"tag7", "07 00000000", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = WC::decode(unhex(c.hex));
    ASSERT_EQ(dec.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(dec->second, c.len);
  }
  auto absent = WC::decode(unhex("01 03000000 aabbcc"));
  EXPECT_TRUE(std::holds_alternative<WC::IfAbsent>(absent->first.kind()));
  // Re-encoding drops the ignored payload.
  EXPECT_EQ(absent->first.encoded_len(), 5u);
}

TEST(WriteConditionTest, Holds) {
  std::map<std::pair<uint32_t, std::string>, KeyState> store;
  store[{1, "seen"}] = KeyState{"v", 10};
  store[{2, "guard8"}] = KeyState{std::string("\x64\0\0\0\0\0\0\0", 8), 3};   // 100
  store[{2, "guard7"}] = KeyState{std::string("\xff\xff\xff\xff\xff\xff\xff", 7), 3};
  store[{2, "guard9"}] = KeyState{std::string("\x63\0\0\0\0\0\0\0\xff", 9), 3};  // 99 + tail
  auto read = [&](uint32_t cf, std::string_view key) -> Result<KeyState> {
    auto it = store.find({cf, std::string(key)});
    return it == store.end() ? KeyState{} : it->second;
  };
  const KeyState none{};
  const KeyState some{"abc", 7};
  struct Case {
    const char* name;
    WriteCondition cond;
    KeyState own;
    bool holds;
  };
  const Case cases[] = {
      {"absent_on_none", WC::IfAbsent{}, none, true},
      {"absent_on_value", WC::IfAbsent{}, some, false},
      {"present_on_value", WC::IfPresent{}, some, true},
      {"present_on_none", WC::IfPresent{}, none, false},
      {"equals_same", WC::IfValueEquals{"abc"}, some, true},
      {"equals_prefix", WC::IfValueEquals{"ab"}, some, false},
      {"equals_on_none", WC::IfValueEquals{""}, none, false},
      {"seq_same", WC::IfSeqEquals{7}, some, true},
      {"seq_other", WC::IfSeqEquals{8}, some, false},
      {"seq_zero_on_none", WC::IfSeqEquals{0}, none, false},
      {"read_set_empty", WC::IfReadSetUnchanged{}, none, true},
      {"read_set_unchanged", WC::IfReadSetUnchanged{{{1, 10, "seen"}, {1, 0, "never"}}}, none, true},
      {"read_set_newer", WC::IfReadSetUnchanged{{{1, 9, "seen"}}}, none, false},
      {"guard_absent", WC::IfAbsentAndGuardBelow{2, 100, "missing"}, none, true},
      {"guard_equal_limit", WC::IfAbsentAndGuardBelow{2, 100, "guard8"}, none, false},
      {"guard_below_limit", WC::IfAbsentAndGuardBelow{2, 101, "guard8"}, none, true},
      {"guard_short_value", WC::IfAbsentAndGuardBelow{2, 0, "guard7"}, none, true},
      {"guard_long_value", WC::IfAbsentAndGuardBelow{2, 100, "guard9"}, none, true},
      {"guard_key_present", WC::IfAbsentAndGuardBelow{2, 100, "missing"}, some, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.cond.holds(c.own, read);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.holds);
  }
  auto failing = [](uint32_t, std::string_view) -> Result<KeyState> {
    return absl::UnavailableError("read failed");
  };
  EXPECT_EQ(WC(WC::IfReadSetUnchanged{{{1, 0, "k"}}}).holds(none, failing).status().message(),
            "read failed");
}

}  // namespace
}  // namespace corvane::engine

#include "engine/compaction/accumulator.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvane::engine::compaction {
namespace {

using testing::AddOperator;
using Out = CompactionAccumulator::OutEntry;

constexpr uint64_t kNow = 1'000'000;
constexpr uint64_t kPast = 10;
constexpr uint64_t kFuture = 10'000'000;

std::string ttl(uint64_t e, std::string_view payload) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((e >> (8 * i)) & 0xff);
  return s + std::string(payload);
}

struct In {
  uint64_t seq;
  ValueType type;
  std::string value;
};

struct Expect {
  uint64_t seq;
  ValueType type;
  std::string value;
};

struct Case {
  const char* name;
  std::vector<uint64_t> snapshots;
  std::vector<In> input;
  bool with_merge;
  bool base_level;
  bool zero_seq;
  std::vector<Expect> want;
};

std::vector<Out> fold(const Case& c, bool* done_out = nullptr) {
  CompactionAccumulator acc("k", c.snapshots);
  acc.set_now_for_testing(kNow);
  AddOperator add;
  for (const auto& e : c.input) {
    if (acc.done()) break;  // the executor skips the rest of the key here
    acc.absorb(e.seq, e.type, e.value, c.base_level);
  }
  if (done_out) *done_out = acc.done();
  return acc.output(c.with_merge ? &add : nullptr, c.zero_seq, c.base_level);
}

const ValueType P = ValueType::Put, D = ValueType::Delete, M = ValueType::Merge, T = ValueType::PutWithTTL;

TEST(Accumulator, FoldsByStripe) {
  const std::vector<Case> cases = {
      {"newest put wins", {}, {{9, P, "a"}, {5, P, "b"}}, false, false, false, {{9, P, "a"}}},
      {"zero seq at base", {}, {{9, P, "a"}, {5, P, "b"}}, false, true, true, {{0, P, "a"}}},
      {"merges over put", {}, {{9, M, "1"}, {7, M, "2"}, {5, P, "10"}}, true, false, false, {{9, P, "13"}}},
      {"merges without operator", {}, {{9, M, "1"}, {7, M, "2"}}, false, false, false,
       {{9, M, ttl(0, "1")}, {7, M, ttl(0, "2")}}},
      {"merges folded partially", {}, {{9, M, "1"}, {7, M, "2"}}, true, false, false, {{9, M, ttl(0, "3")}}},
      {"expired merge skipped", {}, {{9, M, ttl(kPast, "1")}}, true, false, false, {}},
      {"delete at base dropped", {}, {{9, D, ""}, {5, P, "x"}}, false, true, false, {}},
      {"delete above base kept", {}, {{9, D, ""}, {5, P, "x"}}, false, false, false, {{9, D, ""}}},
      {"delete above snapshot kept at base", {5}, {{9, D, ""}}, false, true, false, {{9, D, ""}}},
      {"expired ttl put is a deletion", {}, {{9, T, ttl(kPast, "v")}, {4, P, "old"}}, false, false, false,
       {{9, D, ""}}},
      {"expired ttl put at base vanishes", {}, {{9, T, ttl(kPast, "v")}}, false, true, false, {}},
      {"live ttl put keeps expiry", {}, {{9, T, ttl(kFuture, "v")}}, false, true, true, {{9, T, ttl(kFuture, "v")}}},
      // Operands over a deletion above the base level: the deletion must stay below them, or the
      // operands resolve to a value with no base.
      {"operands over delete, no operator", {}, {{9, M, "1"}, {8, M, "2"}, {7, D, ""}, {3, P, "100"}}, false, false,
       false, {{9, M, ttl(0, "1")}, {8, M, ttl(0, "2")}, {7, D, ""}}},
      {"operands over delete resolve", {}, {{9, M, "1"}, {8, M, "2"}, {7, D, ""}, {3, P, "100"}}, true, false, false,
       {{9, P, "3"}}},
      {"operands over expired put", {}, {{9, M, "1"}, {7, T, ttl(kPast, "5")}, {3, P, "100"}}, false, false, false,
       {{9, M, ttl(0, "1")}, {7, D, ""}}},
      {"operands over delete at base", {}, {{9, M, "1"}, {7, D, ""}}, false, true, false, {{9, M, ttl(0, "1")}}},
      // Snapshot stripes.
      {"stripes of merges", {10}, {{15, M, "1"}, {12, M, "2"}, {8, M, "3"}, {5, M, "4"}}, true, false, false,
       {{15, M, ttl(0, "3")}, {8, M, ttl(0, "7")}}},
      {"snapshot keeps its version", {6}, {{9, P, "new"}, {5, P, "snap"}, {3, P, "gone"}}, false, true, false,
       {{9, P, "new"}, {5, P, "snap"}}},
      {"merges do not fold across a snapshot", {8}, {{9, M, "1"}, {5, P, "10"}}, true, true, false,
       {{9, M, ttl(0, "1")}, {5, P, "10"}}},
      {"put never becomes an operand", {8}, {{9, P, "a"}, {5, P, "b"}}, false, false, false,
       {{9, P, "a"}, {5, P, "b"}}},
      {"delete between snapshots kept", {4, 8}, {{9, P, "a"}, {6, D, ""}, {3, P, "c"}}, false, true, false,
       {{9, P, "a"}, {6, D, ""}, {3, P, "c"}}},
      {"delete below oldest snapshot dropped at base", {4, 8}, {{9, P, "a"}, {3, D, ""}, {2, P, "z"}}, false, true,
       false, {{9, P, "a"}}},
      {"delete below oldest snapshot kept above base", {4, 8}, {{9, P, "a"}, {3, D, ""}, {2, P, "z"}}, false, false,
       false, {{9, P, "a"}, {3, D, ""}}},
      {"operand expiries fold to the highest, none wins", {}, {{9, M, ttl(kFuture, "1")}, {7, M, ttl(0, "2")}}, true,
       false, false, {{9, M, ttl(0, "3")}}},
      {"short merge value has no expiry", {}, {{9, M, "12345"}}, false, false, false, {{9, M, ttl(0, "12345")}}},
  };
  for (const auto& c : cases) {
    auto got = fold(c);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sequence, c.want[i].seq) << c.name << " #" << i;
      EXPECT_EQ(got[i].type, c.want[i].type) << c.name << " #" << i;
      EXPECT_EQ(got[i].value, c.want[i].value) << c.name << " #" << i;
    }
  }
}

TEST(Accumulator, DoneOnlyWhenOldestStripeSettled) {
  bool done = false;
  fold({"", {}, {{9, P, "a"}}, false, false, false, {}}, &done);
  EXPECT_TRUE(done);
  fold({"", {5}, {{9, P, "a"}}, false, false, false, {}}, &done);
  EXPECT_FALSE(done);  // a snapshot at 5 still needs what lies below
  fold({"", {5}, {{9, P, "a"}, {4, P, "b"}}, false, false, false, {}}, &done);
  EXPECT_TRUE(done);
}

TEST(Accumulator, AbsorbAnswersForPointReads) {
  CompactionAccumulator acc("k", {});
  acc.set_now_for_testing(kNow);
  AddOperator add;
  EXPECT_FALSE(acc.absorb(9, M, "1", false));
  EXPECT_FALSE(acc.absorb(7, M, "2", false));
  EXPECT_TRUE(acc.absorb(5, P, "10", false));
  EXPECT_TRUE(acc.absorb(4, P, "0", false));  // dropped
  auto v = acc.finish(&add, false);
  ASSERT_TRUE(std::holds_alternative<accumulated::Value>(v));
  EXPECT_EQ(std::get<accumulated::Value>(v).value, "13");

  CompactionAccumulator del("k", {});
  del.absorb(9, M, "1", false);
  del.absorb(8, D, "", false);
  auto r = del.finish(nullptr, false);
  ASSERT_TRUE(std::holds_alternative<accumulated::OperandsOverTombstone>(r));
  EXPECT_TRUE(std::holds_alternative<accumulated::Value>(del.finish(&add, false)));
}

TEST(Accumulator, PrintableKeyReplacesInvalidUtf8) {
  EXPECT_EQ(printable_key("abc"), "abc");
  EXPECT_EQ(printable_key(std::string("a\xff") + "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(printable_key("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace corvane::engine::compaction

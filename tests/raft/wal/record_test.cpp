#include <gtest/gtest.h>

#include "raft/wal/record.h"
#include "util/coding.h"

namespace corvane::raft::wal {
namespace {

std::string u64(uint64_t v) {
  std::string s;
  put_fixed64(&s, v);
  return s;
}
std::string u32(uint32_t v) {
  std::string s;
  put_fixed32(&s, v);
  return s;
}
std::string entry(uint64_t term, uint64_t index, const std::string& payload, int64_t len_delta = 0) {
  return u64(term) + u64(index) + u32(static_cast<uint32_t>(payload.size() + len_delta)) + payload;
}

TEST(RecordTest, HardStateEncodesAndDecodes) {
  std::string no_vote = encode_hard_state_record(7, HardState{5, std::nullopt});
  std::string vote = encode_hard_state_record(7, HardState{5, 3});
  ASSERT_EQ(no_vote.size(), 18u);
  ASSERT_EQ(vote.size(), 26u);
  EXPECT_EQ(no_vote, std::string("\x01", 1) + u64(7) + u64(5) + std::string("\0", 1));
  EXPECT_EQ(vote, std::string("\x01", 1) + u64(7) + u64(5) + std::string("\x01", 1) + u64(3));
  EXPECT_EQ(*decode_hard_state_record(std::string_view(no_vote).substr(9)), (HardState{5, std::nullopt}));
  EXPECT_EQ(*decode_hard_state_record(std::string_view(vote).substr(9)), (HardState{5, 3}));
}

TEST(RecordTest, HardStateBodies) {
  struct Case {
    std::string body;
    std::optional<HardState> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {u64(4) + std::string("\0", 1), HardState{4, std::nullopt}, ""},
      {u64(4) + std::string("\x01", 1), std::nullopt, "hard state voted_for truncated"},
      {u64(4) + std::string("\x07", 1) + u64(9), HardState{4, 9}, ""},
      {u64(4) + std::string("\0", 1) + "junk", HardState{4, std::nullopt}, ""},
      {u64(4), std::nullopt, "hard state too short"},
  };
  for (const auto& c : cases) {
    auto got = decode_hard_state_record(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), engine::DbErrorKind::kCorruption);
      EXPECT_EQ(got.error().detail(), c.error);
    }
  }
}

TEST(RecordTest, EntriesBodies) {
  struct Case {
    std::string body;
    size_t count;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abc", 0, "entries record too short"},
      {u32(0), 0, ""},
      {u32(3) + entry(1, 1, "a") + entry(1, 2, "b"), 0, "entry header truncated"},
      {u32(2) + entry(1, 1, "a") + entry(1, 2, "bc", 1), 0, "entry data truncated"},
      {u32(4000000000u) + entry(1, 1, "a") + "\x01", 0, "entry header truncated"},
      {u32(2) + entry(1, 1, "a") + entry(2, 2, "") + "trailing", 2, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_entries_record(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().detail(), c.error);
    }
  }
}

TEST(RecordTest, EntriesAreCutIntoRunsByPayloadClass) {
  std::vector<std::string> payloads = {"\x00x", std::string("\x00y", 2), "\x01", "\x02z", "", "", "\x03"};
  payloads[0] = std::string("\x00x", 2);
  std::vector<EntryView> views;
  for (size_t i = 0; i < payloads.size(); ++i) views.push_back(EntryView{3, i + 1, payloads[i]});
  auto records = encode_entry_runs(9, views);
  ASSERT_EQ(records.size(), 4u);
  const uint8_t tags[] = {4, 5, 4, 4};
  const uint32_t counts[] = {2, 2, 2, 1};
  uint64_t next = 1;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(records[i][0]), tags[i]);
    EXPECT_EQ(decode_fixed64(records[i].data() + 1), 9u);
    auto entries = decode_entries_record(std::string_view(records[i]).substr(9));
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), counts[i]);
    for (const auto& e : *entries) EXPECT_EQ(e.index, next++);
  }
  // Tag 2 carries the same body.
  std::string legacy = records[1];
  legacy[0] = 2;
  EXPECT_EQ(*decode_entries_record(std::string_view(legacy).substr(9)),
            *decode_entries_record(std::string_view(records[1]).substr(9)));
}

TEST(RecordTest, MergeNeverLowersTermNorDropsVote) {
  struct Case {
    HardState held, incoming, want;
  };
  const std::vector<Case> cases = {
      {{5, 2}, {4, 3}, {5, 2}},                      // lower term never wins
      {{5, 2}, {5, std::nullopt}, {5, 2}},           // same term keeps the vote
      {{5, std::nullopt}, {5, 3}, {5, 3}},           // a vote in the same term is learnt
      {{5, 2}, {6, std::nullopt}, {6, std::nullopt}}, // a higher term replaces everything
  };
  for (const auto& c : cases) EXPECT_EQ(merge_hard_state(c.held, c.incoming), c.want);
}

}  // namespace
}  // namespace corvane::raft::wal

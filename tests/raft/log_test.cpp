// The in-memory Raft log: append limits, reads, restore, compaction and the
// follower-side operations, with the shared byte counter kept in step.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "raft/log.h"

namespace corvane::raft {
namespace {

std::vector<LogEntry> run(uint64_t first, std::vector<std::pair<uint64_t, std::string>> terms_and_data) {
  std::vector<LogEntry> out;
  for (auto& [t, d] : terms_and_data) out.push_back(LogEntry{d, t, first++});
  return out;
}

// The byte total is the sum of the payloads held, and the shared counter shows it.
void expect_counter_in_step(const RaftLog& log) {
  uint64_t sum = 0;
  for (const auto& e : log.entries(log.snapshot_index(), log.len())) sum += e.data.size();
  EXPECT_EQ(log.byte_total(), sum);
  EXPECT_EQ(log.shared_bytes()->load(), log.byte_total());
}

TEST(RaftLog, AppendHandsOutIndexesUpToTheLimitThenRefuses) {
  RaftLog log;
  EXPECT_EQ(log.append(1, "a"), std::make_pair(true, uint64_t{1}));
  EXPECT_EQ(log.append(1, "bb"), std::make_pair(true, uint64_t{2}));
  EXPECT_EQ(log.byte_total(), 3u);

  spdlog::set_level(spdlog::level::off);
  RaftLog high = RaftLog::restore(0xbffffffffffffffcull, 3, {});
  EXPECT_EQ(high.append(3, "x"), std::make_pair(true, uint64_t{0xbffffffffffffffdull}));
  EXPECT_EQ(high.append(3, "y"), std::make_pair(false, uint64_t{0xbffffffffffffffeull}));
  EXPECT_EQ(high.last_index(), 0xbffffffffffffffdull);
  EXPECT_EQ(high.byte_total(), 1u);
  spdlog::set_level(spdlog::level::info);
}

TEST(RaftLog, RestoreAndEntries) {
  RaftLog log = RaftLog::restore(100, 7, run(101, {{7, "a"}, {8, "bb"}, {8, "ccc"}}));
  EXPECT_EQ(log.last_index(), 103u);
  EXPECT_EQ(log.snapshot_term(), 7u);
  EXPECT_EQ(log.byte_total(), 6u);
  expect_counter_in_step(log);
  EXPECT_EQ(log.entries(101, 10).size(), 3u);
  auto base = log.entries(100, 1);
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0], (LogEntry{"", 7, 100}));
  EXPECT_TRUE(log.entries(101, 0).empty());
  EXPECT_TRUE(log.entries(99, 5).empty());
  EXPECT_TRUE(log.entries(104, 5).empty());
  EXPECT_EQ(log.entries(102, ~0ull).size(), 2u);  // no wrap-around of start + max

  spdlog::set_level(spdlog::level::off);
  RaftLog bad = RaftLog::restore(0xbffffffffffffffeull, 1, run(0xbfffffffffffffffull, {{1, "z"}}));
  spdlog::set_level(spdlog::level::info);
  EXPECT_EQ(bad.snapshot_index(), 0u);
  EXPECT_EQ(bad.last_index(), 0u);
  EXPECT_EQ(RaftLog::restore(0xbffffffffffffffdull, 1, {}).snapshot_index(), 0xbffffffffffffffdull);
}

TEST(RaftLog, Compact) {
  struct Case {
    const char* name;
    uint64_t index, term;
    uint64_t want_base, want_last, want_bytes;
  };
  const Case cases[] = {
      {"at base changes nothing", 0, 9, 0, 4, 10},
      {"inside keeps later entries, takes the given term", 2, 9, 2, 4, 7},
      {"beyond the end leaves only the base", 10, 9, 10, 10, 0},
  };
  for (const auto& c : cases) {
    RaftLog log = RaftLog::restore(0, 0, run(1, {{1, "a"}, {1, "bb"}, {2, "ccc"}, {2, "dddd"}}));
    log.compact(c.index, c.term);
    EXPECT_EQ(log.snapshot_index(), c.want_base) << c.name;
    EXPECT_EQ(log.last_index(), c.want_last) << c.name;
    EXPECT_EQ(log.byte_total(), c.want_bytes) << c.name;
    if (c.index > 0) EXPECT_EQ(log.snapshot_term(), c.term) << c.name;
    expect_counter_in_step(log);
  }
}

TEST(RaftLog, TryAppend) {
  struct Case {
    const char* name;
    uint64_t prev_index, prev_term;
    std::vector<LogEntry> incoming;
    bool want;
    uint64_t want_last, want_last_term;
  };
  // Base log: 1..4 at terms 1,1,2,2.
  const Case cases[] = {
      {"prev term mismatch refused", 3, 1, run(4, {{2, "x"}}), false, 4, 2},
      {"gap in incoming refused whole", 2, 1, {LogEntry{"x", 2, 3}, LogEntry{"y", 2, 5}}, false, 4, 2},
      {"same entries again change nothing", 2, 1, run(3, {{2, "c"}, {2, "d"}}), true, 4, 2},
      {"conflict cuts the tail", 2, 1, run(3, {{3, "x"}}), true, 3, 3},
      {"conflict after matching entries", 1, 1, run(2, {{1, "b"}, {2, "c"}, {3, "long"}, {3, "e"}}), true, 5, 3},
      {"append after the end", 4, 2, run(5, {{2, "e"}, {3, "f"}}), true, 6, 3},
      {"prev beyond the end refused", 6, 2, run(7, {{2, "g"}}), false, 4, 2},
      {"heartbeat at the base", 0, 0, {}, true, 4, 2},
  };
  for (const auto& c : cases) {
    RaftLog log = RaftLog::restore(0, 0, run(1, {{1, "a"}, {1, "b"}, {2, "c"}, {2, "d"}}));
    EXPECT_EQ(log.try_append(c.prev_index, c.prev_term, c.incoming), c.want) << c.name;
    EXPECT_EQ(log.last_index(), c.want_last) << c.name;
    EXPECT_EQ(log.last_term(), c.want_last_term) << c.name;
    expect_counter_in_step(log);
  }
  RaftLog base_only = RaftLog::restore(10, 4, {});
  EXPECT_TRUE(base_only.try_append(10, 4, run(11, {{4, "x"}})));
  EXPECT_FALSE(base_only.try_append(9, 4, run(10, {{4, "y"}})));  // at or below the base
}

TEST(RaftLog, TruncateResetAndInstallSnapshot) {
  RaftLog log = RaftLog::restore(0, 0, run(1, {{1, "a"}, {1, "bb"}, {2, "ccc"}}));
  auto counter = log.shared_bytes();
  log.truncate_after(3);  // at the last index: nothing
  EXPECT_EQ(log.last_index(), 3u);
  log.truncate_after(1);
  EXPECT_EQ(log.last_index(), 1u);
  EXPECT_EQ(counter->load(), 1u);
  log.truncate_after(0);
  EXPECT_EQ(log.byte_total(), 0u);

  RaftLog s = RaftLog::restore(0, 0, run(1, {{1, "a"}, {2, "bb"}, {2, "ccc"}}));
  s.install_snapshot(2, 2);  // held with the same term: later entries stay
  EXPECT_EQ(s.snapshot_index(), 2u);
  EXPECT_EQ(s.last_index(), 3u);
  s.install_snapshot(3, 9);  // other term: just the base
  EXPECT_EQ(s.snapshot_index(), 3u);
  EXPECT_EQ(s.last_index(), 3u);
  EXPECT_EQ(s.snapshot_term(), 9u);
  s.reset();
  EXPECT_EQ(s.last_index(), 0u);
  expect_counter_in_step(s);
}

}  // namespace
}  // namespace corvane::raft

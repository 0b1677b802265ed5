// The Raft rules as pure functions: a log and one request in, the verdict and the writes it
// calls for out. No node, no WAL, no network.
#include <gtest/gtest.h>

#include "raft/rules.h"

namespace corvane::raft {
namespace {

using IT = std::vector<std::pair<uint64_t, uint64_t>>;  // (index, term)

RaftLog log_of(const IT& held) {
  RaftLog log;
  for (auto [i, t] : held) log.append(t, "x" + std::to_string(i));
  return log;
}

IT index_terms(const std::vector<LogEntry>& es) {
  IT out;
  for (const auto& e : es) out.emplace_back(e.index, e.term);
  return out;
}

IT log_index_terms(const RaftLog& log) { return index_terms(log.entries(1, 1000)); }

TEST(Rules, AppendWritesOnlyWhatTheLogDidNotHold) {
  struct Case {
    const char* name;
    IT held;
    uint64_t prev, prev_term;
    IT sent;
    bool matched;
    IT to_persist;
    IT after;
    uint64_t conflict_index;
  };
  // held terms: 1..3 at term 1, 4 at term 2
  const IT held{{1, 1}, {2, 1}, {3, 1}, {4, 2}};
  const Case cases[] = {
      {"duplicate of a held prefix", held, 0, 0, {{1, 1}, {2, 1}}, true, {}, held, 0},
      {"re-send of the whole log", held, 0, 0, held, true, {}, held, 0},
      {"heartbeat", held, 4, 2, {}, true, {}, held, 0},
      {"held then new", held, 2, 1, {{3, 1}, {4, 2}, {5, 2}, {6, 2}}, true, {{5, 2}, {6, 2}},
       {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 2}}, 0},
      {"conflict replaces the suffix", held, 1, 1, {{2, 1}, {3, 3}}, true, {{3, 3}}, {{1, 1}, {2, 1}, {3, 3}}, 0},
      {"conflict at the first sent entry", held, 3, 1, {{4, 3}, {5, 3}}, true, {{4, 3}, {5, 3}},
       {{1, 1}, {2, 1}, {3, 1}, {4, 3}, {5, 3}}, 0},
      {"stale shorter request leaves the longer log alone", held, 1, 1, {{2, 1}}, true, {}, held, 0},
      {"previous term mismatch", held, 4, 1, {{5, 2}}, false, {}, held, 4},
      {"previous entry past the end", held, 9, 2, {{10, 2}}, false, {}, held, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaftLog log = log_of(c.held);
    AppendEntriesRequest req;
    req.prev_log_index = c.prev;
    req.prev_log_term = c.prev_term;
    for (auto [i, t] : c.sent) req.entries.push_back(RaftEntry{t, i, "x" + std::to_string(i), 0});
    AppendPlan plan = plan_append(log, req);
    EXPECT_EQ(plan.matched, c.matched);
    EXPECT_EQ(index_terms(plan.to_persist), c.to_persist);
    EXPECT_EQ(log_index_terms(log), c.after);
    if (!c.matched) EXPECT_EQ(plan.conflict_index, c.conflict_index);
    // The broken variant hands every sent entry to the WAL again.
    RaftLog again = log_of(c.held);
    AppendEntriesRequest copy = req;
    copy.entries.resize(c.sent.size());
    for (size_t k = 0; k < c.sent.size(); ++k)
      copy.entries[k] = RaftEntry{c.sent[k].second, c.sent[k].first, "x" + std::to_string(c.sent[k].first), 0};
    if (c.matched) EXPECT_EQ(plan_append(again, copy, true).to_persist.size(), c.sent.size());
  }
}

TEST(Rules, MismatchBelowTheCompactedBaseAsksForAHeal) {
  RaftLog log = RaftLog::restore(10, 3, {LogEntry{"a", 3, 11}});
  AppendEntriesRequest req;
  req.prev_log_index = 10;
  req.prev_log_term = 2;
  AppendPlan plan = plan_append(log, req);
  EXPECT_FALSE(plan.matched);
  EXPECT_TRUE(plan.below_base);
  EXPECT_EQ(plan.conflict_index, 1u);
  req.prev_log_term = 3;
  EXPECT_TRUE(plan_append(log, req).matched);
}

TEST(Rules, VotesAndPreVotes) {
  const RaftLog log = log_of({{1, 1}, {2, 3}});  // last (2, 3)
  struct Case {
    const char* name;
    bool pre;
    uint64_t term, last_index, last_term;
    std::optional<uint64_t> voted_for;
    bool leader_recent, is_leader;
    bool want;
  };
  const Case cases[] = {
      {"pre: up to date", true, 4, 2, 3, std::nullopt, false, false, true},
      {"pre: longer log", true, 4, 7, 3, std::nullopt, false, false, true},
      {"pre: older last term", true, 4, 9, 2, std::nullopt, false, false, false},
      {"pre: shorter log", true, 4, 1, 3, std::nullopt, false, false, false},
      {"pre: not past the current term", true, 3, 2, 3, std::nullopt, false, false, false},
      {"pre: a leader was heard recently", true, 4, 2, 3, std::nullopt, true, false, false},
      {"pre: the voter leads", true, 4, 2, 3, std::nullopt, false, true, false},
      {"pre: an earlier vote does not matter", true, 4, 2, 3, 2u, false, false, true},
      {"vote: up to date, free", false, 3, 2, 3, std::nullopt, false, false, true},
      {"vote: same candidate again", false, 3, 2, 3, 5u, false, false, true},
      {"vote: already voted for another", false, 3, 2, 3, 2u, false, false, false},
      {"vote: older log", false, 3, 9, 2, std::nullopt, false, false, false},
      {"vote: older term", false, 2, 9, 3, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestVoteRequest req{c.term, 5, c.last_index, c.last_term, 7, c.pre};
    bool got = c.pre ? grant_pre_vote(req, log, PreVoteView{3, c.is_leader, c.leader_recent, false})
                     : grant_vote(req, log, 3, c.voted_for);
    EXPECT_EQ(got, c.want);
  }
  // The broken variant grants a candidate with an older log.
  RequestVoteRequest older{3, 5, 9, 2, 7, false};
  EXPECT_TRUE(grant_vote(older, log, 3, std::nullopt, false, true));
  older.pre_vote = true;
  older.term = 4;
  EXPECT_TRUE(grant_pre_vote(older, log, PreVoteView{3, false, false, true}));
}

}  // namespace
}  // namespace corvane::raft

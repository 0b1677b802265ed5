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

RaftConfig group_of(std::vector<uint64_t> voters, std::set<uint64_t> learners = {}) {
  RaftConfig cfg;
  cfg.peers.clear();
  for (uint64_t id : voters) cfg.peers.push_back(PeerInfo{id, "127.0.0.1:1"});
  for (uint64_t id : learners) cfg.peers.push_back(PeerInfo{id, "127.0.0.1:1"});
  cfg.learners = learners;
  return cfg;
}

TEST(Rules, FollowerCommitsNoFurtherThanTheRequestVouchesFor) {
  struct Case {
    const char* name;
    uint64_t commit, leader_commit, last_new, want;
  };
  const Case cases[] = {
      {"follows the leader", 2, 5, 8, 5},
      {"bounded by the request's last entry", 2, 9, 6, 6},
      {"heartbeat vouches only for prev_log_index", 2, 9, 4, 4},
      {"never backwards on a stale leader commit", 7, 5, 9, 7},
      {"never backwards on a short request", 7, 9, 3, 7},
      {"nothing to do", 5, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follower_commit(c.commit, c.leader_commit, c.last_new), c.want);
  }
}

TEST(Rules, HigherTermStepsDownStaleIsIgnored) {
  struct Case {
    uint64_t message, current;
    TermCheck want;
  };
  for (const Case c : {Case{5, 4, TermCheck::kNewer}, Case{4, 4, TermCheck::kCurrent}, Case{3, 4, TermCheck::kStale},
                       Case{1, 0, TermCheck::kNewer}, Case{0, 0, TermCheck::kCurrent}}) {
    SCOPED_TRACE(::testing::Message() << c.message << " vs " << c.current);
    EXPECT_EQ(check_term(c.message, c.current), c.want);
  }
}

TEST(Rules, LeaderMovesPeerProgressOnAppendAnswers) {
  const Instant t0{};
  const Instant t1 = t0 + Millis(50);
  struct Case {
    const char* name;
    Progress before;  // next, match, sent_to
    AppendAnswer answer;
    uint64_t log_last;
    NextSend want;
    uint64_t next, match;
    bool progressed;  // progress_at moved to t1
  };
  const Case cases[] = {
      {"ack of everything sent", {11, 5, 10}, {true, 10, 0}, 10, NextSend::kNone, 11, 10, true},
      {"ack while more is in the log", {11, 5, 10}, {true, 10, 0}, 14, NextSend::kMore, 11, 10, true},
      {"ack of an earlier request while later ones fly", {21, 5, 20}, {true, 8, 0}, 20, NextSend::kNone, 21, 8, true},
      {"late duplicate ack moves nothing back", {21, 15, 20}, {true, 8, 0}, 20, NextSend::kNone, 21, 15, false},
      {"heartbeat ack past next moves next on", {3, 2, 6}, {true, 6, 0}, 6, NextSend::kNone, 7, 6, true},
      {"refusal with the peer's hint", {11, 0, 10}, {false, 0, 4}, 10, NextSend::kResend, 4, 0, false},
      {"refusal without a hint steps back one", {11, 0, 10}, {false, 0, 0}, 10, NextSend::kResend, 10, 0, false},
      {"back-off never goes below 1", {1, 0, 0}, {false, 0, 0}, 10, NextSend::kResend, 1, 0, false},
      {"hint to the start", {9, 0, 8}, {false, 0, 1}, 10, NextSend::kResend, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p = c.before;
    p.progress_at = t0;
    EXPECT_EQ(on_append_answer(p, c.answer, c.log_last, t1), c.want);
    EXPECT_EQ(p.next, c.next);
    EXPECT_EQ(p.match, c.match);
    EXPECT_EQ(p.progress_at == t1, c.progressed);
    EXPECT_EQ(p.sent_to, c.before.sent_to) << "what is in flight is the sender's business";
  }
}

TEST(Rules, CommitAdvancesToWhatAQuorumHoldsInTheCurrentTerm) {
  // Leader 1; entries 1-2 of term 1, 3-5 of term 2.
  const IT held{{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}};
  struct Case {
    const char* name;
    std::vector<uint64_t> voters;
    std::set<uint64_t> learners;
    std::map<uint64_t, uint64_t> match;
    uint64_t commit, term, want;
  };
  const Case cases[] = {
      {"single member commits its whole log", {1}, {}, {}, 0, 2, 5},
      {"one follower of two holds 4", {1, 2, 3}, {}, {{2, 4}, {3, 0}}, 0, 2, 4},
      {"the higher of two followers is not enough at 5 nodes", {1, 2, 3, 4, 5}, {}, {{2, 5}, {3, 0}, {4, 0}, {5, 0}},
       0, 2, 0},
      {"median of five", {1, 2, 3, 4, 5}, {}, {{2, 5}, {3, 3}, {4, 1}, {5, 0}}, 0, 2, 3},
      {"earlier-term entries wait for one of the current term", {1, 2, 3}, {}, {{2, 2}, {3, 2}}, 0, 2, 0},
      {"an earlier term's entry never commits by count in a later term", {1, 2, 3}, {}, {{2, 5}, {3, 5}}, 0, 3, 0},
      {"learners do not count", {1, 2, 3}, {4, 5}, {{2, 0}, {3, 0}, {4, 5}, {5, 5}}, 0, 2, 0},
      {"never moves back", {1, 2, 3}, {}, {{2, 3}, {3, 3}}, 4, 2, 4},
      {"peer without progress counts as holding nothing", {1, 2, 3}, {}, {}, 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaftLog log = log_of(held);
    std::map<uint64_t, Progress> progress;
    for (auto [id, m] : c.match) progress[id].match = m;
    EXPECT_EQ(advance_commit(log, c.commit, c.term, group_of(c.voters, c.learners), 1, progress), c.want);
  }
}

TEST(Rules, VotesWinOnAQuorumOfVoters) {
  struct Case {
    const char* name;
    std::vector<uint64_t> voters;
    std::set<uint64_t> learners;
    std::vector<uint64_t> grants;  // in arrival order, after the candidate's own
    int wins_at;                   // index into grants of the winning grant, -1 for none
  };
  const Case cases[] = {
      {"3 nodes: the first grant wins", {1, 2, 3}, {}, {2, 3}, 0},
      {"5 nodes: the second grant wins", {1, 2, 3, 4, 5}, {}, {2, 3, 4}, 1},
      {"a repeated grant counts once", {1, 2, 3, 4, 5}, {}, {2, 2, 2, 3}, 3},
      {"learner grants do not count", {1, 2, 3}, {4, 5}, {4, 5, 2}, 2},
      {"4 nodes need three", {1, 2, 3, 4}, {}, {2, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaftConfig cfg = group_of(c.voters, c.learners);
    std::set<uint64_t> grants{1};
    int won = -1;
    for (size_t i = 0; i < c.grants.size() && won < 0; ++i)
      if (count_vote(grants, c.grants[i], cfg, 1)) won = static_cast<int>(i);
    EXPECT_EQ(won, c.wins_at);
  }
  std::set<uint64_t> alone{1};
  EXPECT_TRUE(count_vote(alone, 1, group_of({1}), 1)) << "a single voter elects itself";
}

}  // namespace
}  // namespace corvane::raft

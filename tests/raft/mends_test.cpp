// Sound behaviour where the straightforward rules would be unsafe or stuck:
// diverged replicas vote but never stand, the leader lease, and sender checks.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "raft/node.h"
#include "raft/sim/sim.h"

namespace corvane::raft {
namespace {

using sim::Cluster;
using sim::SimOptions;

class Mends : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

std::optional<uint64_t> wait_for_leader(Cluster& c, uint64_t max_ms) {
  for (uint64_t t = 0; t <= max_ms; t += 10) {
    if (auto l = c.leader()) return l;
    c.run_for(10);
  }
  return std::nullopt;
}

TEST_F(Mends, DivergedReplicasVoteSoAHealthyReplicaIsElected) {
  SimOptions o;
  o.nodes = 3;
  o.seed = 3;
  // Two of three replicas boot with a proven boot hole: the healthy one needs
  // a vote from a diverged replica to win.
  o.tweak_config = [](RaftConfig& c) {
    if (c.node_id != 3) {
      c.boot_hole_diverged = true;
      c.boot_hole_entries = 5;
    }
  };
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 10000);
  ASSERT_TRUE(l) << "no leader although a healthy replica exists";
  EXPECT_EQ(*l, 3u);
  c.run_for(2000);
  // The leader's full log heals the diverged replicas.
  EXPECT_FALSE(c.handle(1).status().state_diverged);
  EXPECT_FALSE(c.handle(2).status().state_diverged);
  EXPECT_TRUE(c.violations().empty());
}

TEST_F(Mends, IsolatedLeaderStepsDownAfterItsLeaseWindow) {
  SimOptions o;
  o.nodes = 3;
  o.seed = 5;
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 5000);
  ASSERT_TRUE(l);
  c.partition({*l});
  // One lease window (2 s) plus a heartbeat, with room for a late first check.
  c.run_for(2000 + 2000 + 400);
  EXPECT_NE(c.handle(*l).status().role, Role::Leader);
  EXPECT_FALSE(c.handle(*l).is_leader());
}

LazyTask<void> ask_vote(RaftHandle h, std::shared_ptr<Env> env, RequestVoteRequest req, RequestVoteResponse* out) {
  *out = co_await h.request_vote(req, std::move(env));
}
LazyTask<void> ask_append(RaftHandle h, std::shared_ptr<Env> env, AppendEntriesRequest req, AppendEntriesResponse* out) {
  *out = co_await h.append_entries(std::move(req), std::move(env));
}

// Granted pre-votes must not keep the voters from standing themselves: with the leader gone and
// a stream of pre-votes arriving (each one granted), the survivors still elect a leader.
TEST_F(Mends, StreamOfGrantedPreVotesDoesNotStallTheElection) {
  SimOptions o;
  o.nodes = 3;
  o.seed = 11;
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto old = wait_for_leader(c, 10000);
  ASSERT_TRUE(old);
  c.run_for(500);
  c.crash(*old);
  std::vector<uint64_t> survivors;
  for (uint64_t id : c.ids())
    if (id != *old) survivors.push_back(id);
  int granted = 0;
  std::optional<uint64_t> next;
  for (int t = 0; t < 400 && !next; ++t) {  // 8 s in 20 ms steps
    for (uint64_t id : survivors) {
      RequestVoteRequest pre{c.handle(id).status().term + 1, *old, 1000000, 1000000, 7, true};
      auto* out = new RequestVoteResponse{};
      spawn(*c.client_env(), [](RaftHandle h, std::shared_ptr<Env> e, RequestVoteRequest r, RequestVoteResponse* o,
                                int* n) -> LazyTask<void> {
        *o = co_await h.request_vote(r, std::move(e));
        if (o->vote_granted) ++*n;
        delete o;
      }(c.handle(id), c.client_env(), pre, out, &granted));
    }
    c.run_for(20);
    next = c.leader();
  }
  EXPECT_GT(granted, 0) << "the stream never reached a granting voter";
  ASSERT_TRUE(next) << "no leader elected while pre-votes kept being granted";
  EXPECT_NE(*next, *old);
  EXPECT_TRUE(c.violations().empty());
}

TEST_F(Mends, RequestsFromNonMembersAreRefused) {
  SimOptions o;
  o.nodes = 3;
  Cluster c(o);
  c.start(1);
  c.run_for(5);
  RequestVoteResponse vote{99, true};
  spawn(*c.client_env(), ask_vote(c.handle(1), c.client_env(), RequestVoteRequest{5, 9, 100, 5, 7, false}, &vote));
  AppendEntriesResponse append{99, true, 0, 0};
  AppendEntriesRequest ae;
  ae.term = 6;
  ae.leader_id = 9;
  spawn(*c.client_env(), ask_append(c.handle(1), c.client_env(), ae, &append));
  c.run_for(5);
  EXPECT_FALSE(vote.vote_granted);
  EXPECT_FALSE(append.success);
  auto st = c.handle(1).status();
  EXPECT_EQ(st.term, 0u);  // neither request moved the term
  EXPECT_EQ(st.voted_for, std::nullopt);
  EXPECT_EQ(c.handle(1).leader_hint(), std::nullopt);

  // The same vote from a member is granted.
  spawn(*c.client_env(), ask_vote(c.handle(1), c.client_env(), RequestVoteRequest{5, 2, 100, 5, 7, false}, &vote));
  c.run_for(5);
  EXPECT_TRUE(vote.vote_granted);
  EXPECT_EQ(c.handle(1).status().term, 5u);
}

}  // namespace
}  // namespace corvane::raft

#include <cstdlib>

#include "raft/log.h"

namespace corvane::raft {
namespace {

TEST_F(Mends, AppendBatchIsCappedByCountAndBytes) {
  RaftLog log;
  for (size_t size : {0, 300, 300, 300, 1500, 10}) log.append(1, std::string(size, 'x'));
  for (int i = 0; i < 200; ++i) log.append(1, "y");
  struct Case {
    const char* name;
    uint64_t next, max_count, cap;
    std::vector<uint64_t> want_indexes;
  };
  const Case cases[] = {
      {"bytes stop the batch before the cap is passed", 1, 128, 1000, {1, 2, 3, 4}},
      {"an entry above the cap goes alone", 5, 128, 1000, {5}},
      {"the count limit holds with small entries", 7, 3, 1000, {7, 8, 9}},
      {"nothing past the end", 300, 128, 1000, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    for (const auto& e : take_append_batch(log, c.next, c.max_count, c.cap, 0)) got.push_back(e.index);
    EXPECT_EQ(got, c.want_indexes) << c.name;
  }
  EXPECT_EQ(take_append_batch(log, 7, 128, 1 << 20, 0).size(), 128u);
}

TEST_F(Mends, LeaseCountsVotersOnly) {
  SimOptions o;
  o.nodes = 3;
  o.seed = 11;
  o.tweak_config = [](RaftConfig& c) { c.learners = {3}; };
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 10000);
  ASSERT_TRUE(l);
  ASSERT_NE(*l, 3u);
  uint64_t other_voter = *l == 1 ? 2 : 1;
  c.partition({other_voter});  // the learner still answers the leader
  c.run_for(2000 + 2000 + 400);
  EXPECT_FALSE(c.handle(*l).is_leader()) << "a learner's answers kept the lease alive";
}

TEST_F(Mends, BootHoleHoldOffIsTheLastResortWhenEveryReplicaHasAHole) {
  ::setenv("CORVANE_BOOT_HOLE_HOLDOFF_MS", "3000", 1);
  SimOptions o;
  o.nodes = 3;
  o.seed = 4;
  o.tweak_config = [](RaftConfig& c) {
    c.boot_hole_diverged = true;
    c.boot_hole_entries = c.node_id == 2 ? 1 : 50;  // node 2 lost least
  };
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  c.run_for(2900);
  EXPECT_EQ(c.leader(), std::nullopt);  // nobody stands before the hold-off
  auto l = wait_for_leader(c, 15000);
  ::unsetenv("CORVANE_BOOT_HOLE_HOLDOFF_MS");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, 2u);
}

LazyTask<void> propose_once(RaftHandle h, std::shared_ptr<Env> env, ProposeResult* out) {
  *out = co_await h.propose("w k v", std::move(env));
}

TEST_F(Mends, ClosedGroupAnswersAtOnceWithUnknownOutcome) {
  SimOptions o;
  o.nodes = 1;
  Cluster c(o);
  c.start(1);
  c.run_for(20);
  RaftHandle h = c.handle(1);
  c.crash(1);
  ProposeResult r = ApplyOutcome("unanswered");
  spawn(*c.client_env(), propose_once(h, c.client_env(), &r));
  c.run_for(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "raft node closed");
  EXPECT_TRUE(outcome_unknown(r.status()));
}

}  // namespace
}  // namespace corvane::raft

namespace corvane::raft {
namespace {

// A lease check that comes late is voided, but not forever: a leader whose
// loop keeps stalling is judged on the third late check in a row.
TEST_F(Mends, LateLeaseChecksAreVoidedAtMostTwice) {
  SimOptions o;
  o.nodes = 3;
  o.seed = 21;
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 10000);
  ASSERT_TRUE(l);
  c.partition({*l});
  // The lease window is 2000 ms; each stall makes the next check about 1.5 s late.
  c.stall(*l, 3500);
  c.run_for(3600);
  EXPECT_TRUE(c.handle(*l).is_leader()) << "first late check must be void";
  c.stall(*l, 3500);
  c.run_for(3600);
  EXPECT_TRUE(c.handle(*l).is_leader()) << "second late check must be void";
  c.stall(*l, 3500);
  c.run_for(3600);
  EXPECT_FALSE(c.handle(*l).is_leader()) << "third late check in a row is judged";
}

}  // namespace
}  // namespace corvane::raft

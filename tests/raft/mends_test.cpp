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

Task<void> ask_vote(RaftHandle h, std::shared_ptr<Env> env, RequestVoteRequest req, RequestVoteResponse* out) {
  *out = co_await h.request_vote(req, std::move(env));
}
Task<void> ask_append(RaftHandle h, std::shared_ptr<Env> env, AppendEntriesRequest req, AppendEntriesResponse* out) {
  *out = co_await h.append_entries(std::move(req), std::move(env));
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

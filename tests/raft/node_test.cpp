// Behaviour of a Raft node in small in-process groups: the single-member fast
// path and its texts, restart from replayed WAL records, metrics, a 10k
// proposal run and fail-over after the leader dies.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "absl/strings/match.h"

#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/sim.h"
#include "raft/wal/raft_wal.h"

namespace corvane::raft {
namespace {

using sim::Cluster;
using sim::SimOptions;
using sim::SimWal;

class Quiet : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

SimOptions calm(int nodes) {
  SimOptions o;
  o.nodes = nodes;
  o.seed = 7;
  return o;
}

LazyTask<void> propose_into(RaftHandle h, std::shared_ptr<Env> env, std::string payload, ProposeResult* out) {
  *out = co_await h.propose(std::move(payload), std::move(env));
}

LazyTask<void> propose_many(RaftHandle h, std::shared_ptr<Env> env, int first, int n, int* ok,
                        std::vector<std::string>* errors) {
  for (int i = first; i < first + n; ++i) {
    ProposeResult r = co_await h.propose(fmt::format("w k{} v{}", i % 16, i), env);
    if (r.ok()) {
      ++*ok;
    } else {
      errors->push_back(std::string(r.status().message()));
    }
  }
}

std::optional<uint64_t> wait_for_leader(Cluster& c, uint64_t max_ms, std::optional<uint64_t> not_this = {}) {
  for (uint64_t t = 0; t <= max_ms; t += 10) {
    auto l = c.leader();
    if (l && l != not_this) return l;
    c.run_for(10);
  }
  return std::nullopt;
}

TEST_F(Quiet, SingleMemberBatchesQueuedProposals) {
  Cluster c(calm(1));
  c.start(1);
  c.run_for(50);
  ASSERT_EQ(c.leader(), std::optional<uint64_t>(1));
  size_t runs_before = c.wal(1).entry_runs().size();  // the election no-op
  std::vector<ProposeResult> results(300, absl::UnknownError("unanswered"));
  for (int i = 0; i < 300; ++i) spawn(*c.client_env(), propose_into(c.handle(1), c.client_env(), "w k v", &results[i]));
  c.run_for(200);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.status();
  // One step takes the first proposal, the drain the next 256; the rest wait
  // for the next pass (one step plus a drain of the remaining 42).
  std::vector<size_t> runs(c.wal(1).entry_runs().begin() + runs_before, c.wal(1).entry_runs().end());
  EXPECT_EQ(runs, (std::vector<size_t>{1, 256, 1, 42}));
  EXPECT_EQ(c.handle(1).status().commit_index, 301u);
}

TEST_F(Quiet, SingleMemberWalFailureIsReportedAndIndexReused) {
  Cluster c(calm(1));
  c.start(1);
  c.run_for(50);
  uint64_t last = c.handle(1).status().last_index;
  c.wal(1).set_fail_next_sync(true);
  ProposeResult failed = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(1), c.client_env(), "w k a", &failed));
  c.run_for(50);
  ASSERT_FALSE(failed.ok());
  // The simulator's disk is the production WAL: its failure text follows the node's.
  const std::string text(failed.status().message());
  EXPECT_TRUE(absl::StartsWith(
      text, "WAL_PERSIST_FAILED: raft shard 7 could not durably persist proposal (retry with backoff): "))
      << text;
  EXPECT_NE(text.find(wal::kWaitFailedText), std::string::npos) << text;
  EXPECT_EQ(c.handle(1).status().last_index, last);
  ProposeResult next = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(1), c.client_env(), "w k b", &next));
  c.run_for(50);
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(c.handle(1).status().last_index, last + 1);
  EXPECT_EQ(c.sm(1).state().at("k"), "b");
}

// A leader of a replicated group writes the proposals queued behind the one
// at hand with it, in one WAL write; a failed write refuses the whole batch
// and leaves the indexes free for the next proposals. A follower writes the
// requests that arrive together (here the two of 128 entries) in one write.
TEST_F(Quiet, LeaderAndFollowersGroupCommit) {
  SimOptions o = calm(3);
  o.faults.min_delay_ms = o.faults.max_delay_ms = 10;
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  c.run_for(200);
  uint64_t last = c.handle(*leader).status().last_index;
  size_t runs_before = c.wal(*leader).entry_runs().size();

  c.wal(*leader).set_fail_next_sync(true);
  std::vector<ProposeResult> failed(3, absl::UnknownError("unanswered"));
  for (auto& r : failed) spawn(*c.client_env(), propose_into(c.handle(*leader), c.client_env(), "w k x", &r));
  c.run_for(50);
  for (const auto& r : failed) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(absl::StartsWith(r.status().message(), "WAL_PERSIST_FAILED: raft shard 7 ")) << r.status();
  }
  EXPECT_EQ(c.handle(*leader).status().last_index, last);

  std::map<uint64_t, size_t> follower_runs;
  for (uint64_t id : c.ids())
    if (id != *leader) follower_runs[id] = c.wal(id).entry_runs().size();
  std::vector<ProposeResult> results(300, absl::UnknownError("unanswered"));
  for (int i = 0; i < 300; ++i)
    spawn(*c.client_env(), propose_into(c.handle(*leader), c.client_env(), fmt::format("w k v{}", i), &results[i]));
  c.run_for(500);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.status();
  std::vector<size_t> runs(c.wal(*leader).entry_runs().begin() + runs_before, c.wal(*leader).entry_runs().end());
  EXPECT_EQ(runs, (std::vector<size_t>{3, 256, 44}));
  for (auto [id, before] : follower_runs) {
    std::vector<size_t> f(c.wal(id).entry_runs().begin() + before, c.wal(id).entry_runs().end());
    EXPECT_EQ(f, (std::vector<size_t>{256, 44})) << "follower " << id;
  }
  EXPECT_EQ(c.handle(*leader).status().last_index, last + 300);
  c.run_for(200);  // followers learn the final commit index from the next heartbeat
  for (uint64_t id : c.ids()) EXPECT_EQ(c.sm(id).state().at("k"), "v299");
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

size_t entries_written(SimWal& wal, size_t from_run) {
  size_t n = 0;
  for (size_t i = from_run; i < wal.entry_runs().size(); ++i) n += wal.entry_runs()[i];
  return n;
}

// Proposals arriving while earlier entries are still in flight are sent on
// their own, so each follower receives (and writes) every entry once; a
// request lost on the way is sent again by a later heartbeat tick.
TEST_F(Quiet, ReplicationIsPipelinedAndRetriesLostRequests) {
  SimOptions o = calm(3);
  o.faults.min_delay_ms = o.faults.max_delay_ms = 40;  // replies come back after several proposals
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  c.run_for(500);
  std::vector<uint64_t> followers;
  for (uint64_t id : c.ids())
    if (id != *leader) followers.push_back(id);
  std::map<uint64_t, size_t> runs_before;
  for (uint64_t f : followers) runs_before[f] = c.wal(f).entry_runs().size();

  std::vector<ProposeResult> results(10, absl::UnknownError("unanswered"));
  for (int i = 0; i < 10; ++i) {
    spawn(*c.client_env(), propose_into(c.handle(*leader), c.client_env(), fmt::format("w k v{}", i), &results[i]));
    c.run_for(5);
  }
  c.run_for(1000);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.status();
  for (uint64_t f : followers) EXPECT_EQ(entries_written(c.wal(f), runs_before[f]), 10u) << "follower " << f;

  // Everything sent to one follower is lost for a while; the others commit.
  uint64_t cut = followers.front();
  c.partition({cut});
  ProposeResult during = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(*leader), c.client_env(), "w k during", &during));
  c.run_for(300);
  ASSERT_TRUE(during.ok()) << during.status();
  ASSERT_EQ(c.handle(*leader).status().role, Role::Leader);
  EXPECT_LT(c.handle(cut).status().last_index, c.handle(*leader).status().last_index);
  c.heal();
  c.run_for(1000);
  EXPECT_EQ(c.handle(cut).status().last_index, c.handle(*leader).status().last_index);
  EXPECT_EQ(c.sm(cut).state().at("k"), "during");
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST_F(Quiet, FollowerWithoutLeaderNamesNoHint) {
  Cluster c(calm(3));
  c.start(1);  // the other members stay down: no leader can be known
  c.run_for(5);
  ProposeResult r = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(1), c.client_env(), "w k v", &r));
  c.run_for(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "not leader, hint: unknown (shard=7 term=0 role=Follower leader_id=None)");
  EXPECT_FALSE(outcome_unknown(r.status()));
}

class NoTransport final : public RaftTransport {
 public:
  std::optional<std::string> peer_addr(uint64_t) override { return std::nullopt; }
  void append_entries(uint64_t, AppendEntriesRequest, std::function<void(Result<AppendEntriesResponse>)> d) override {
    d(absl::UnavailableError("down"));
  }
  void request_vote(uint64_t, RequestVoteRequest, std::function<void(Result<RequestVoteResponse>)> d) override {
    d(absl::UnavailableError("down"));
  }
  void install_snapshot(uint64_t, InstallSnapshotRequest,
                        std::function<void(Result<InstallSnapshotResponse>)> d) override {
    d(absl::UnavailableError("down"));
  }
  void timeout_now(uint64_t, TimeoutNowRequest, std::function<void(Result<TimeoutNowResponse>)> d) override {
    d(absl::UnavailableError("down"));
  }
};

TEST_F(Quiet, RestartReconcilesTermAndClampsCommitIndex) {
  sim::Scheduler sched;
  std::mt19937_64 rng(1);
  auto env = std::make_shared<sim::SimEnv>(&sched, 1, 1);
  auto wal = std::make_shared<sim::SimWal>(&rng);
  wal->attach(env);
  RaftConfig cfg;
  cfg.peers = {{1, "a:1"}, {2, "b:1"}, {3, "c:1"}};
  cfg.node_id = 1;
  NodeDeps deps;
  deps.env = env;
  deps.transport = std::make_shared<NoTransport>();
  deps.state_machine = std::make_shared<sim::RegisterSM>();
  deps.metrics = std::make_shared<InMemoryRaftMetrics>();
  deps.counters = std::make_shared<GroupCounters>();
  deps.tunables = Tunables{};
  ReplayedShard rep;
  rep.hard_state = HardState{5, 2};
  rep.entries = {LogEntry{"w k a", 3, 1}, LogEntry{"w k b", 7, 2}};
  rep.commit_index = 10;  // above the last index
  auto started = start_raft_node_on_shared_wal(cfg, deps, wal, rep);
  env->post([&] { started.run.start(); });
  sched.run_until(sched.now() + Millis(100));  // well before any election
  NodeStatus st = started.handle.status();
  EXPECT_EQ(st.term, 7u);
  EXPECT_EQ(st.voted_for, std::nullopt);
  EXPECT_EQ(st.commit_index, 2u);
  EXPECT_EQ(wal->replay().hard_state, (HardState{7, std::nullopt}));
  started.run = LazyTask<void>();
}

// A follower restarts from a replay that lost its log after index 5. Cut off from the group,
// its election timer keeps firing, yet it never stands; once it hears the leader again it
// catches up and leaves the suspect state without disturbing the leader.
TEST_F(Quiet, GapReplayStartsSuspectAndCatchesUpFromTheLeader) {
  SimOptions o = calm(3);
  o.pre_vote = false;  // every campaign shows as a term bump
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  int ok = 0;
  std::vector<std::string> errors;
  spawn(*c.client_env(), propose_many(c.handle(*leader), c.client_env(), 0, 20, &ok, &errors));
  for (int t = 0; t < 100 && ok + static_cast<int>(errors.size()) < 20; ++t) c.run_for(100);
  ASSERT_EQ(ok, 20) << (errors.empty() ? "" : errors.front());
  c.run_for(500);
  const uint64_t term = c.handle(*leader).status().term;
  const uint64_t f = c.ids()[0] == *leader ? c.ids()[1] : c.ids()[0];

  c.crash(f);
  c.wal(f).lose_entries_after(5);
  c.partition({f});
  c.start(f);
  c.run_for(6000);  // several election timeouts, well inside the hold-off
  NodeStatus st = c.handle(f).status();
  EXPECT_TRUE(st.state_suspect);
  EXPECT_EQ(st.role, Role::Follower);
  EXPECT_EQ(st.term, term) << "the gap replica stood for election";
  EXPECT_EQ(st.last_index, 5u);

  c.heal();
  const uint64_t want = c.handle(*leader).applied_index();
  for (int t = 0; t < 50 && c.handle(f).applied_index() < want; ++t) c.run_for(100);
  st = c.handle(f).status();
  EXPECT_FALSE(st.state_suspect);
  EXPECT_EQ(st.last_applied, want);
  EXPECT_EQ(st.leader_id, leader);
  EXPECT_EQ(c.handle(*leader).status().term, term);
  EXPECT_EQ(c.leader(), leader);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

// A gap replica has lost entries it may have acknowledged, so it grants no votes until a
// leader has caught it up: with the leader down, the remaining healthy node cannot win with
// its vote; once the old leader is back, the group elects again and the gap replica heals.
TEST_F(Quiet, GapReplayGrantsNoVotesUntilCaughtUp) {
  SimOptions o = calm(3);
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  int ok = 0;
  std::vector<std::string> errors;
  spawn(*c.client_env(), propose_many(c.handle(*leader), c.client_env(), 0, 20, &ok, &errors));
  for (int t = 0; t < 100 && ok + static_cast<int>(errors.size()) < 20; ++t) c.run_for(100);
  ASSERT_EQ(ok, 20) << (errors.empty() ? "" : errors.front());
  c.run_for(500);
  std::vector<uint64_t> others;
  for (uint64_t id : c.ids())
    if (id != *leader) others.push_back(id);
  const uint64_t f = others[0];

  c.crash(f);
  c.wal(f).lose_entries_after(5);
  c.crash(*leader);
  c.start(f);
  c.run_for(8000);
  EXPECT_TRUE(c.handle(f).status().state_suspect);
  EXPECT_EQ(c.leader(), std::nullopt) << "a leader was elected with the gap replica's vote";

  c.start(*leader);
  for (int t = 0; t < 100 && (!c.leader() || c.handle(f).status().state_suspect); ++t) c.run_for(100);
  EXPECT_TRUE(c.leader().has_value());
  EXPECT_FALSE(c.handle(f).status().state_suspect);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

// Last resort: with no leader heard for a lease window once the hold-off is over, the gap
// replica may stand (here it cannot win, cut off as it is, but its term shows it tried).
TEST_F(Quiet, GapReplayStandsAfterTheHoldOffWhenNoLeaderIsHeard) {
  SimOptions o = calm(3);
  o.pre_vote = false;
  o.tweak_config = [](RaftConfig& cfg) { cfg.suspect_holdoff_ms = 3000; };
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  c.run_for(500);
  const uint64_t term = c.handle(*leader).status().term;
  const uint64_t f = c.ids()[0] == *leader ? c.ids()[1] : c.ids()[0];
  c.crash(f);
  c.wal(f).lose_entries_after(0);
  c.partition({f});
  c.start(f);
  c.run_for(2500);
  EXPECT_EQ(c.handle(f).status().term, term);
  c.run_for(6000);
  EXPECT_GT(c.handle(f).status().term, term);
}

TEST(InitialIndexes, FromReplayedRecords) {
  struct Case {
    uint64_t commit, snap, last;
    bool reapply;
    uint64_t want_commit, want_applied;
  };
  const Case cases[] = {
      {150, 100, 140, true, 140, 100},
      {50, 100, 140, false, 100, 100},
      {150, 100, 200, true, 150, 100},
      {150, 100, 200, false, 150, 150},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_commit_and_applied(c.commit, c.snap, c.last, c.reapply),
              std::make_pair(c.want_commit, c.want_applied));
  }
}

TEST(RefusalTexts, ReconcilingLeaderNamesItsShard) {
  Status s = reconciling_after_restart(7);
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(s.message(), "leader of shard 7 is reconciling its state after an unclean restart — retry shortly");
}

TEST(Quorum, CountsVotersOnly) {
  RaftConfig c;
  c.peers = {{1, ""}, {2, ""}, {3, ""}, {4, ""}};
  EXPECT_EQ(quorum_of(c), 3u);
  c.learners = {4};
  EXPECT_EQ(quorum_of(c), 2u);
  c.peers = {{1, ""}};
  c.learners.clear();
  EXPECT_EQ(quorum_of(c), 1u);
}

TEST(LoadClass, FairShare) {
  EXPECT_EQ(load_class(2, 9, 3), 0);
  EXPECT_EQ(load_class(3, 9, 3), 1);
  EXPECT_EQ(load_class(4, 9, 3), 2);
  EXPECT_EQ(load_class(4, 10, 3), 1);
  EXPECT_EQ(load_class(5, 10, 3), 2);
  EXPECT_EQ(load_class(5, 0, 3), std::nullopt);
}

TEST(Metrics, EightFamiliesWithHelpAndNodeLabel) {
  InMemoryRaftMetrics m;
  m.proposal(3, true);
  m.set_commit_index(3, 9);
  m.election_started(3);
  std::string text = m.render();
  for (const char* line : {
           "# HELP corvane_raft_proposals_total Total number of Raft proposals by outcome",
           "# HELP corvane_raft_commit_index Current Raft commit index",
           "# HELP corvane_raft_last_applied Last log index applied to the state machine",
           "# HELP corvane_raft_leader_changes_total Total number of times this node became the Raft leader",
           "# HELP corvane_raft_is_leader 1 if this node is the current Raft leader, 0 otherwise",
           "# HELP corvane_raft_current_term Current Raft term of this node",
           "# HELP corvane_raft_append_entries_sent_total Total number of AppendEntries RPCs sent by this node",
           "# HELP corvane_raft_elections_total Total number of Raft elections started",
           "corvane_raft_proposals_total{node_id=\"3\",status=\"accepted\"} 1",
           "corvane_raft_commit_index{node_id=\"3\"} 9",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(Quiet, TenThousandProposalsThenLeaderFailover) {
  Cluster c(calm(3));
  for (uint64_t id : c.ids()) c.start(id);
  auto leader = wait_for_leader(c, 5000);
  ASSERT_TRUE(leader);
  int ok = 0;
  std::vector<std::string> errors;
  constexpr int kClients = 50, kEach = 200;
  for (int i = 0; i < kClients; ++i)
    spawn(*c.client_env(), propose_many(c.handle(*leader), c.client_env(), i * kEach, kEach, &ok, &errors));
  for (int t = 0; t < 600 && ok + static_cast<int>(errors.size()) < kClients * kEach; ++t) c.run_for(100);
  EXPECT_EQ(ok, kClients * kEach) << (errors.empty() ? "" : errors.front());
  c.run_for(500);
  for (uint64_t id : c.ids()) EXPECT_EQ(c.handle(id).applied_index(), c.handle(*leader).applied_index());
  EXPECT_GE(c.handle(*leader).applied_index(), uint64_t(kClients * kEach));
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();  // same entry at each index everywhere

  uint64_t killed_at = c.now_ms();
  c.crash(*leader);
  auto next = wait_for_leader(c, 3000, leader);
  ASSERT_TRUE(next) << "no new leader within 3 s of simulated time";
  EXPECT_LE(c.now_ms() - killed_at, 3000u);
}

}  // namespace
}  // namespace corvane::raft

#include "metrics/registry.h"

namespace corvane::raft {
namespace {

TEST_F(Quiet, ProcessMetricsShowTheEightRaftFamilies) {
  SimOptions o = calm(3);
  o.process_metrics = true;
  Cluster c(o);
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 5000);
  ASSERT_TRUE(l);
  ProposeResult r = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(*l), c.client_env(), "w k v", &r));
  c.run_for(300);
  ASSERT_TRUE(r.ok());
  std::string text = metrics::global_registry().render();
  for (const char* line : {
           "# HELP corvane_raft_proposals_total Total number of Raft proposals by outcome",
           "# HELP corvane_raft_commit_index Current Raft commit index",
           "# HELP corvane_raft_last_applied Last log index applied to the state machine",
           "# HELP corvane_raft_leader_changes_total Total number of times this node became the Raft leader",
           "# HELP corvane_raft_is_leader 1 if this node is the current Raft leader, 0 otherwise",
           "# HELP corvane_raft_current_term Current Raft term of this node",
           "# HELP corvane_raft_append_entries_sent_total Total number of AppendEntries RPCs sent by this node",
           "# HELP corvane_raft_elections_total Total number of Raft elections started",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find(fmt::format("corvane_raft_is_leader{{node_id=\"{}\"}} 1", *l)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("corvane_raft_proposals_total{{node_id=\"{}\",status=\"accepted\"}} 1", *l)),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace corvane::raft

namespace corvane::raft {
namespace {

TEST_F(Quiet, FollowerNamesTheLeaderItKnows) {
  Cluster c(calm(3));
  for (uint64_t id : c.ids()) c.start(id);
  auto l = wait_for_leader(c, 5000);
  ASSERT_TRUE(l);
  c.run_for(500);  // followers hear the leader's heartbeats
  uint64_t follower = *l == 1 ? 2 : 1;
  uint64_t term = c.handle(*l).status().term;
  ProposeResult r = absl::UnknownError("unanswered");
  spawn(*c.client_env(), propose_into(c.handle(follower), c.client_env(), "w k v", &r));
  c.run_for(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            fmt::format("not leader, hint: sim-node-{}:7379 (shard=7 term={} role=Follower leader_id=Some({}))", *l,
                        term, *l));
  EXPECT_EQ(c.handle(follower).leader_addr(), fmt::format("sim-node-{}:7379", *l));
}

}  // namespace
}  // namespace corvane::raft

namespace corvane::raft {
namespace {

TEST_F(Quiet, OwnWalStartFailuresStopTheStart) {
  sim::Scheduler sched;
  std::mt19937_64 rng(1);
  auto env = std::make_shared<sim::SimEnv>(&sched, 1, 1);
  RaftConfig cfg;
  cfg.wal_path = "/nonexistent/raft.wal";
  NodeDeps deps;
  deps.env = env;
  deps.state_machine = std::make_shared<sim::RegisterSM>();
  deps.metrics = std::make_shared<InMemoryRaftMetrics>();
  deps.counters = std::make_shared<GroupCounters>();
  deps.tunables = Tunables{};

  WalOpener cannot_open{
      [](const std::string&, bool) -> Result<std::shared_ptr<RaftWal>> { return absl::NotFoundError("no dir"); },
      [](RaftWal&, uint64_t) -> Result<ReplayedShard> { return ReplayedShard{}; }};
  auto a = start_raft_node_with_wal(cfg, deps, cannot_open);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "failed to open raft WAL: no dir");

  auto wal = std::make_shared<sim::SimWal>(&rng);
  WalOpener cannot_replay{
      [wal](const std::string&, bool) -> Result<std::shared_ptr<RaftWal>> { return wal; },
      [](RaftWal&, uint64_t) -> Result<ReplayedShard> { return absl::DataLossError("bad record"); }};
  auto b = start_raft_node_with_wal(cfg, deps, cannot_replay);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "failed to replay raft WAL: bad record");

  bool opened_with_no_fsync = false;
  WalOpener fine{[&](const std::string&, bool no_fsync) -> Result<std::shared_ptr<RaftWal>> {
                   opened_with_no_fsync = no_fsync;
                   return wal;
                 },
                 [](RaftWal&, uint64_t) -> Result<ReplayedShard> { return ReplayedShard{}; }};
  cfg.wal_no_fsync = true;
  auto c = start_raft_node_with_wal(cfg, deps, fine);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(opened_with_no_fsync);
}

}  // namespace
}  // namespace corvane::raft

// Message in, outcome out: one follower on the simulator's disk (the production WAL over an
// in-memory file system) is handed single AppendEntries and RequestVote requests, and each
// table row says what it must answer, what it may write to the WAL, and what its log and hard
// state are afterwards, as a restart would replay them.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <numeric>

#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/sim.h"

namespace corvane::raft {
namespace {

class SilentTransport final : public RaftTransport {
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

// One follower (node 1 of 3) started from a WAL that holds `log` at hard state `hs`.
struct Follower {
  sim::Scheduler sched;
  std::mt19937_64 rng{1};
  std::shared_ptr<sim::SimEnv> env = std::make_shared<sim::SimEnv>(&sched, 1, 1);
  std::shared_ptr<sim::SimEnv> client = std::make_shared<sim::SimEnv>(&sched, 0, 2);
  std::shared_ptr<sim::SimWal> wal = std::make_shared<sim::SimWal>(&rng);
  StartedNode node;
  size_t runs_at_start = 0;

  Follower(const std::vector<LogEntry>& log, HardState hs, std::function<void(RaftConfig&)> tweak = {}) {
    wal->attach(env);
    EXPECT_TRUE(wal->append_hard_state(7, hs).ok());
    if (!log.empty()) EXPECT_TRUE(wal->append_entries(7, log).ok());
    EXPECT_TRUE(wal->wait_durable(wal->submit()).ok());
    runs_at_start = wal->entry_runs().size();
    RaftConfig cfg;
    cfg.peers = {{1, "a:1"}, {2, "b:1"}, {3, "c:1"}};
    cfg.node_id = 1;
    cfg.shard_id = 7;
    if (tweak) tweak(cfg);
    NodeDeps deps;
    deps.env = env;
    deps.transport = std::make_shared<SilentTransport>();
    deps.state_machine = std::make_shared<sim::RegisterSM>();
    deps.metrics = std::make_shared<InMemoryRaftMetrics>();
    deps.counters = std::make_shared<GroupCounters>();
    deps.tunables = Tunables{};
    node = start_raft_node_on_shared_wal(cfg, deps, wal, wal->replay(7));
    env->post([this] { node.run.start(); });
    sched.run_until(sched.now() + Millis(1));
  }
  ~Follower() { node.run = LazyTask<void>(); }

  size_t entries_written() const {
    const auto& runs = wal->entry_runs();
    return std::accumulate(runs.begin() + static_cast<long>(runs_at_start), runs.end(), size_t{0});
  }
  AppendEntriesResponse append(AppendEntriesRequest req) {
    std::optional<AppendEntriesResponse> out;
    spawn(*client, [](RaftHandle h, std::shared_ptr<Env> e, AppendEntriesRequest r,
                      std::optional<AppendEntriesResponse>* o) -> LazyTask<void> {
      *o = co_await h.append_entries(std::move(r), std::move(e));
    }(node.handle, client, std::move(req), &out));
    sched.run_until(sched.now() + Millis(20));
    EXPECT_TRUE(out.has_value());
    return out.value_or(AppendEntriesResponse{});
  }
  RequestVoteResponse vote(RequestVoteRequest req) {
    std::optional<RequestVoteResponse> out;
    spawn(*client, [](RaftHandle h, std::shared_ptr<Env> e, RequestVoteRequest r,
                      std::optional<RequestVoteResponse>* o) -> LazyTask<void> {
      *o = co_await h.request_vote(r, std::move(e));
    }(node.handle, client, req, &out));
    sched.run_until(sched.now() + Millis(20));
    EXPECT_TRUE(out.has_value());
    return out.value_or(RequestVoteResponse{});
  }
};

std::vector<LogEntry> entries_of(const std::vector<std::pair<uint64_t, uint64_t>>& index_term) {
  std::vector<LogEntry> out;
  for (auto [i, t] : index_term) out.push_back(LogEntry{fmt::format("w k {}.{}", i, t), t, i});
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> index_terms(const std::vector<LogEntry>& log) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : log) out.emplace_back(e.index, e.term);
  return out;
}

class AppendRules : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
};

TEST_F(AppendRules, FollowerWritesOnlyWhatItDidNotHold) {
  using IT = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    IT held;
    uint64_t term, prev, prev_term;
    IT sent;
    bool success;
    uint64_t conflict_index;
    size_t written;
    IT after;  // the log a restart replays
  };
  const Case cases[] = {
      {"a duplicate of held entries writes nothing", {{1, 1}, {2, 1}, {3, 1}}, 1, 0, 0, {{1, 1}, {2, 1}}, true, 0, 0,
       {{1, 1}, {2, 1}, {3, 1}}},
      {"a re-send of the whole held log writes nothing", {{1, 1}, {2, 1}, {3, 1}}, 1, 0, 0,
       {{1, 1}, {2, 1}, {3, 1}}, true, 0, 0, {{1, 1}, {2, 1}, {3, 1}}},
      {"an empty request writes nothing", {{1, 1}, {2, 1}}, 1, 2, 1, {}, true, 0, 0, {{1, 1}, {2, 1}}},
      {"held entries then new ones: only the new are written", {{1, 1}, {2, 1}, {3, 1}}, 1, 1, 1,
       {{2, 1}, {3, 1}, {4, 1}, {5, 1}}, true, 0, 2, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {"a conflicting suffix is replaced from the conflict on", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, 2, 1, 1,
       {{2, 1}, {3, 2}}, true, 0, 1, {{1, 1}, {2, 1}, {3, 2}}},
      {"a mismatch at the previous entry is refused", {{1, 1}, {2, 1}}, 2, 2, 2, {{3, 2}}, false, 2, 0,
       {{1, 1}, {2, 1}}},
      {"a previous entry past the end asks for the next one", {{1, 1}, {2, 1}}, 1, 5, 1, {{6, 1}}, false, 3, 0,
       {{1, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f(entries_of(c.held), HardState{1, std::nullopt});
    AppendEntriesRequest req;
    req.term = c.term;
    req.leader_id = 2;
    req.shard_id = 7;
    req.prev_log_index = c.prev;
    req.prev_log_term = c.prev_term;
    for (const auto& e : entries_of(c.sent)) req.entries.push_back(RaftEntry{e.term, e.index, e.data, 0});
    AppendEntriesResponse r = f.append(req);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.term, c.term);
    if (!c.success) EXPECT_EQ(r.conflict_index, c.conflict_index);
    EXPECT_EQ(f.entries_written(), c.written);
    EXPECT_EQ(f.node.handle.status().last_index, c.after.empty() ? 0 : c.after.back().first);
    ReplayedShard replayed = f.wal->replay(7);
    EXPECT_EQ(index_terms(replayed.entries), c.after);
  }
}

TEST_F(AppendRules, RepeatedAppendsNeverShortenTheReplayedLog) {
  // The same requests in the order a duplicate and a re-send after a heartbeat bring them.
  Follower f({}, HardState{1, std::nullopt});
  auto req = [](uint64_t from, uint64_t to) {
    AppendEntriesRequest r;
    r.term = 1;
    r.leader_id = 2;
    r.shard_id = 7;
    r.prev_log_index = from - 1;
    r.prev_log_term = from > 1 ? 1 : 0;
    r.leader_commit = to;
    for (uint64_t i = from; i <= to; ++i) r.entries.push_back(RaftEntry{1, i, fmt::format("w k {}", i), 0});
    return r;
  };
  for (auto [from, to] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {1, 10}, {11, 20}, {21, 20}, {1, 10}, {11, 20}}) {
    EXPECT_TRUE(f.append(req(from, to)).success) << from << ".." << to;
  }
  EXPECT_EQ(f.entries_written(), 20u);
  EXPECT_EQ(f.wal->replay(7).entries.size(), 20u);
}

TEST_F(AppendRules, VotesAndPreVotes) {
  struct Case {
    const char* name;
    bool pre_vote;
    uint64_t term, last_index, last_term;
    bool granted;
    uint64_t term_after;
    std::optional<uint64_t> vote_after;
  };
  // The follower holds [1:1, 2:3] at term 3 with no vote.
  const Case cases[] = {
      {"pre-vote with an up-to-date log is granted and changes no term", true, 4, 2, 3, true, 3, std::nullopt},
      {"pre-vote with a longer log is granted", true, 4, 9, 3, true, 3, std::nullopt},
      {"pre-vote with an older last term is refused", true, 4, 9, 2, false, 3, std::nullopt},
      {"pre-vote with a shorter log is refused", true, 4, 1, 3, false, 3, std::nullopt},
      {"pre-vote for the current term is refused", true, 3, 2, 3, false, 3, std::nullopt},
      {"vote with an up-to-date log is granted and recorded", false, 4, 2, 3, true, 4, 3u},
      {"vote with an older log moves the term but is refused", false, 4, 5, 2, false, 4, std::nullopt},
      {"vote for an older term is refused", false, 2, 9, 3, false, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f(entries_of({{1, 1}, {2, 3}}), HardState{3, std::nullopt});
    RequestVoteResponse r = f.vote(RequestVoteRequest{c.term, 3, c.last_index, c.last_term, 7, c.pre_vote});
    EXPECT_EQ(r.vote_granted, c.granted);
    NodeStatus st = f.node.handle.status();
    EXPECT_EQ(st.term, c.term_after);
    EXPECT_EQ(st.voted_for, c.vote_after);
    EXPECT_EQ(f.wal->replay(7).hard_state, (HardState{c.term_after, c.vote_after}));
  }
}

TEST_F(AppendRules, GrantingPreVotesDoesNotHoldBackTheOwnElection) {
  // Election timeout fixed at 300 ms; a pre-vote arrives every 100 ms and is granted each time.
  Follower f(entries_of({{1, 1}}), HardState{1, std::nullopt}, [](RaftConfig& c) {
    c.election_timeout_min_ms = c.election_timeout_max_ms = 300;
    c.pre_vote_enabled = false;
  });
  int granted = 0;
  for (int i = 0; i < 6 && f.node.handle.status().term == 1; ++i) {
    if (f.vote(RequestVoteRequest{2, 3, 1, 1, 7, true}).vote_granted) ++granted;
    f.sched.run_until(f.sched.now() + Millis(80));
  }
  EXPECT_GE(granted, 2);
  // The node stood at its own timeout although it kept granting pre-votes.
  EXPECT_GT(f.node.handle.status().term, 1u);
}

}  // namespace
}  // namespace corvane::raft

// The Raft core on the real Raft WAL, end to end: 3-node groups whose nodes persist through
// their own segmented WAL (real files, real fdatasync), replicate, restart from what their WALs
// replay, share one WAL between several groups across segment rotation, and ride out a failed
// fsync.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <set>

#include "raft/wal/raft_wal_adapter.h"
#include "real_time_group.h"

namespace corvane::raft {
inline void PrintTo(const HardState& hs, std::ostream* os) {
  *os << "{term " << hs.term << ", vote " << (hs.vote ? std::to_string(*hs.vote) : "none") << "}";
}
}  // namespace corvane::raft

namespace corvane::raft::integration {
namespace {

class RaftOnWal : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::warn); }
  void TearDown() override { spdlog::set_level(spdlog::level::info); }
  // The free-space floor of the proposal path looks at the scratch directory's file system,
  // which a CI machine may keep small.
  ScopedEnv disk_floor_{"CORVANE_DISK_MIN_FREE_BYTES", "1"};
};

std::vector<std::string> payloads(const std::string& prefix, int n, size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}-{}-", prefix, i) + std::string(pad, 'x'));
  return out;
}

// Every node of the shard applied the same sequence, and every acknowledged proposal sits in it
// at the index its acknowledgement named. Returns that sequence.
std::vector<Applied> check_identical(Group& g, uint64_t shard, const std::vector<const ProposeRun*>& runs) {
  const std::vector<Applied>& first = g.sm(shard, 1).applied;
  for (uint64_t id = 2; id <= g.nodes(); ++id) {
    EXPECT_EQ(g.sm(shard, id).applied, first) << "shard " << shard << " node " << id;
  }
  std::map<uint64_t, const Applied*> by_index;
  for (const auto& a : first) by_index[a.index] = &a;
  EXPECT_EQ(by_index.size(), first.size()) << "an index applied twice";
  for (const auto* run : runs) {
    EXPECT_EQ(run->gave_up, 0u);
    for (const auto& [payload, index] : run->acked) {
      auto it = by_index.find(index);
      if (it == by_index.end()) {
        ADD_FAILURE() << "acknowledged at " << index << " but never applied";
        continue;
      }
      EXPECT_EQ(it->second->payload, payload);
    }
  }
  return first;
}

struct Persisted {
  NodeStatus status;
  std::vector<Applied> applied;
};

// What a node's replay must give back: its last term and vote, its whole log (applied entries
// with their terms and payloads, no hole), and its commit index.
void check_replay(const ReplayedShard& r, const Persisted& before, const std::string& who) {
  EXPECT_EQ(r.hard_state, (HardState{before.status.term, before.status.voted_for})) << who;
  EXPECT_EQ(r.snapshot_index, 0u) << who;
  ASSERT_EQ(r.entries.size(), before.status.last_index) << who;
  for (size_t i = 0; i < r.entries.size(); ++i) ASSERT_EQ(r.entries[i].index, i + 1) << who;
  for (const auto& a : before.applied) {
    const LogEntry& e = r.entries[a.index - 1];
    EXPECT_EQ(e.term, a.term) << who << " index " << a.index;
    EXPECT_EQ(e.data, a.payload) << who << " index " << a.index;
  }
  EXPECT_EQ(r.commit_index, before.status.commit_index) << who;
}

std::map<std::pair<uint64_t, uint64_t>, Persisted> remember(Group& g) {
  std::map<std::pair<uint64_t, uint64_t>, Persisted> out;
  for (uint64_t shard : g.shards())
    for (uint64_t id = 1; id <= g.nodes(); ++id)
      out[{shard, id}] = Persisted{g.handle(shard, id).status(), g.sm(shard, id).applied};
  return out;
}

LazyTask<void> propose_once(RaftHandle h, std::shared_ptr<Env> env, std::string payload, std::optional<ProposeResult>* out) {
  *out = co_await h.propose(std::move(payload), std::move(env));
}

TEST_F(RaftOnWal, ThreeNodesReplicateThroughTheirWals) {
  Group g(GroupOptions{});
  g.start();
  ASSERT_TRUE(g.wait_leader(7));
  ProposeRun run;
  g.propose_all(7, payloads("w", 300), 8, &run);
  ASSERT_TRUE(g.wait_clients({&run}));
  EXPECT_EQ(run.acked.size(), 300u);
  ASSERT_TRUE(g.wait_converged());
  auto applied = check_identical(g, 7, {&run});
  EXPECT_GE(applied.size(), 300u);
  // Every node made its log durable in its own WAL.
  for (uint64_t id = 1; id <= 3; ++id) {
    EXPECT_GT(g.fs(id).calls(io::FsOp::kSync), 0u) << id;
    auto [last, term] = g.wal(id).last_index_term(7);
    EXPECT_EQ(last, g.handle(7, id).status().last_index) << id;
  }
}

TEST_F(RaftOnWal, RestartFromTheWalsKeepsLogTermsAndVotes) {
  Group g(GroupOptions{});
  g.start();
  ASSERT_TRUE(g.wait_leader(7));
  ProposeRun before;
  g.propose_all(7, payloads("before", 200), 8, &before);
  ASSERT_TRUE(g.wait_clients({&before}));
  ASSERT_TRUE(g.wait_converged());
  check_identical(g, 7, {&before});
  auto persisted = remember(g);
  uint64_t old_term = 0;
  for (const auto& [key, p] : persisted) old_term = std::max(old_term, p.status.term);

  g.stop();
  g.start();
  for (uint64_t id = 1; id <= 3; ++id) check_replay(g.replayed(7, id), persisted[{7, id}], fmt::format("node {}", id));

  auto leader = g.wait_leader(7);
  ASSERT_TRUE(leader);
  EXPECT_GT(g.handle(7, *leader).status().term, old_term);
  ProposeRun after;
  g.propose_all(7, payloads("after", 50), 4, &after);
  ASSERT_TRUE(g.wait_clients({&after}));
  ASSERT_TRUE(g.wait_converged());
  auto applied = check_identical(g, 7, {&after});
  // The restarted state machines applied the old committed log again, then the new entries.
  const auto& old_applied = persisted[{7, 1}].applied;
  ASSERT_GE(applied.size(), old_applied.size() + 50);
  EXPECT_TRUE(std::equal(old_applied.begin(), old_applied.end(), applied.begin()));
}

TEST_F(RaftOnWal, ShardsSharingOneWalPerNodeSurviveRotationAndRestart) {
  // 1 MiB segments (the smallest): four shards of 4 KiB entries fill several per node.
  ScopedEnv segment{"CORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576"};
  const std::vector<uint64_t> shards{1, 2, 3, 4};
  Group g(GroupOptions{shards, 3, /*shared_wal=*/true});
  g.start();
  for (uint64_t s : shards) ASSERT_TRUE(g.wait_leader(s)) << s;
  std::map<uint64_t, ProposeRun> runs;
  for (uint64_t s : shards) g.propose_all(s, payloads(fmt::format("s{}", s), 150, 4000), 4, &runs[s]);
  std::vector<ProposeRun*> all;
  for (auto& [s, r] : runs) all.push_back(&r);
  ASSERT_TRUE(g.wait_clients(all));
  ASSERT_TRUE(g.wait_converged());
  for (uint64_t s : shards) check_identical(g, s, {&runs[s]});
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_GE(g.wal(id).active_segment_number(), 3u) << "node " << id;
  auto persisted = remember(g);

  g.stop();
  g.start();
  for (uint64_t s : shards)
    for (uint64_t id = 1; id <= 3; ++id)
      check_replay(g.replayed(s, id), persisted[{s, id}], fmt::format("shard {} node {}", s, id));

  std::map<uint64_t, ProposeRun> more;
  for (uint64_t s : shards) g.propose_all(s, payloads(fmt::format("s{}-more", s), 20), 2, &more[s]);
  all.clear();
  for (auto& [s, r] : more) all.push_back(&r);
  ASSERT_TRUE(g.wait_clients(all));
  ASSERT_TRUE(g.wait_converged());
  for (uint64_t s : shards) {
    auto applied = check_identical(g, s, {&more[s]});
    const auto& old_applied = persisted[{s, 1}].applied;
    ASSERT_GE(applied.size(), old_applied.size() + 20) << s;
    EXPECT_TRUE(std::equal(old_applied.begin(), old_applied.end(), applied.begin())) << s;
  }
}

TEST_F(RaftOnWal, FailedFsyncFailsOneProposalAndTheNextTakesItsIndex) {
  Group g(GroupOptions{});
  g.start();
  ASSERT_TRUE(g.wait_leader(7));
  ProposeRun warmup;
  g.propose_all(7, payloads("w", 20), 2, &warmup);
  ASSERT_TRUE(g.wait_clients({&warmup}));
  ASSERT_TRUE(g.wait_converged());
  const uint64_t leader = *g.leader(7);
  // Nothing of the leader's is left in flight, so the injected failure meets the next proposal.
  ASSERT_TRUE(g.wal(leader).wait_durable(g.wal(leader).submit()).ok());
  const uint64_t next_index = g.handle(7, leader).status().last_index + 1;

  g.fs(leader).fail(io::FsOp::kSync, ".log");
  std::optional<ProposeResult> failed;
  spawn(g.loop(), propose_once(g.handle(7, leader), g.loop_ptr(), "doomed", &failed));
  ASSERT_TRUE(g.loop().run_until([&] { return failed.has_value(); }, Group::kWait));
  ASSERT_FALSE(failed->ok());
  const std::string text(failed->status().message());
  EXPECT_EQ(failed->status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(text.rfind("WAL_PERSIST_FAILED: raft shard 7 could not durably persist proposal", 0), 0u) << text;
  EXPECT_NE(text.find(wal::kWaitFailedText), std::string::npos) << text;
  EXPECT_EQ(g.fs(leader).injected(io::FsOp::kSync), 1u);

  std::optional<ProposeResult> next;
  spawn(g.loop(), propose_once(g.handle(7, leader), g.loop_ptr(), "survivor", &next));
  ASSERT_TRUE(g.loop().run_until([&] { return next.has_value(); }, Group::kWait));
  ASSERT_TRUE(next->ok()) << next->status();
  EXPECT_EQ(**next, std::to_string(next_index));
  ASSERT_TRUE(g.wait_converged());
  auto applied = check_identical(g, 7, {&warmup});
  for (const auto& a : applied) EXPECT_NE(a.payload, "doomed");

  // On disk too the failed entry is gone and the next one holds its index.
  g.stop();
  auto reopened = wal::RaftWal::open(g.dir(leader), false, false);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto replay = (*reopened)->replay();
  ASSERT_TRUE(replay.ok());
  const auto& entries = replay->at(7).entries;
  ASSERT_GE(entries.size(), next_index);
  EXPECT_EQ(entries[next_index - 1].payload, "survivor");
  for (const auto& e : entries) EXPECT_NE(e.payload, "doomed");
}

TEST_F(RaftOnWal, DeadWalWriterRefusesProposalsWithTheRestartText) {
  Group g(GroupOptions{});
  g.start();
  ASSERT_TRUE(g.wait_leader(7));
  ProposeRun warmup;
  g.propose_all(7, payloads("w", 5), 1, &warmup);
  ASSERT_TRUE(g.wait_clients({&warmup}));
  ASSERT_TRUE(g.wait_converged());
  const uint64_t leader = *g.leader(7);
  ASSERT_TRUE(g.wal(leader).wait_durable(g.wal(leader).submit()).ok());

  // The fsync fails and the segment cannot be opened again to cut it back.
  g.fs(leader).fail(io::FsOp::kSync, ".log");
  g.fs(leader).fail(io::FsOp::kOpen, ".log");
  std::optional<ProposeResult> failed;
  spawn(g.loop(), propose_once(g.handle(7, leader), g.loop_ptr(), "doomed", &failed));
  ASSERT_TRUE(g.loop().run_until([&] { return failed.has_value() && g.wal(leader).writer_dead(); }, Group::kWait));
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(std::string(failed->status().message()).rfind("WAL_PERSIST_FAILED: raft shard 7 ", 0), 0u)
      << failed->status();

  std::optional<ProposeResult> refused;
  spawn(g.loop(), propose_once(g.handle(7, leader), g.loop_ptr(), "refused", &refused));
  ASSERT_TRUE(g.loop().run_until([&] { return refused.has_value(); }, Group::kWait));
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(std::string(refused->status().message()),
            "WAL_WRITER_DEAD: raft shard 7 WAL writer dead, restart required (do not retry — restart the data node)");
}

LazyTask<void> send_appends(RaftHandle h, std::shared_ptr<Env> env, std::vector<AppendEntriesRequest> reqs,
                        std::vector<AppendEntriesResponse>* out) {
  for (auto& r : reqs) out->push_back(co_await h.append_entries(std::move(r), env));
}

// A follower that is sent requests it has already applied (a network duplicate, the leader's
// re-send after a heartbeat without progress) acknowledges them, writes nothing it holds again,
// and after a restart still holds every entry it acknowledged.
TEST_F(RaftOnWal, FollowerKeepsAcknowledgedEntriesThroughDuplicateAndResentAppends) {
  Group g(GroupOptions{});
  g.start();
  ASSERT_TRUE(g.wait_leader(7));
  ProposeRun run;
  g.propose_all(7, payloads("w", 19), 1, &run);
  ASSERT_TRUE(g.wait_clients({&run}));
  ASSERT_TRUE(g.wait_converged());
  // Restart once so that the log with its terms is known exactly from a replay.
  g.stop();
  g.start();
  const auto leader = g.wait_leader(7);
  ASSERT_TRUE(leader);
  ASSERT_TRUE(g.wait_converged());
  const uint64_t f = *leader == 1 ? 2 : 1;
  const std::vector<LogEntry> log = g.replayed(7, f).entries;
  ASSERT_GE(log.size(), 20u);
  const NodeStatus ls = g.handle(7, *leader).status();

  auto request = [&](uint64_t from, uint64_t to) {
    AppendEntriesRequest r;
    r.term = ls.term;
    r.leader_id = *leader;
    r.shard_id = 7;
    r.prev_log_index = from - 1;
    r.prev_log_term = from > 1 ? log[from - 2].term : 0;
    r.leader_commit = to;
    for (uint64_t i = from; i <= to; ++i) r.entries.push_back(RaftEntry{log[i - 1].term, i, log[i - 1].data, 0});
    return r;
  };
  AppendEntriesRequest heartbeat = request(21, 20);
  std::vector<AppendEntriesRequest> reqs = {request(1, 10),  request(1, 10), request(11, 20), request(11, 20),
                                            heartbeat,       request(1, 10), request(11, 20), request(1, 20)};
  const size_t n = reqs.size();
  std::vector<AppendEntriesResponse> answers;
  spawn(g.loop(), send_appends(g.handle(7, f), g.loop_ptr(), std::move(reqs), &answers));
  ASSERT_TRUE(g.loop().run_until([&] { return answers.size() == n; }, Group::kWait));
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(answers[i].success) << "request " << i;
  const NodeStatus before = g.handle(7, f).status();
  ASSERT_GE(before.last_index, 20u);

  g.stop();
  g.start();
  const ReplayedShard& r = g.replayed(7, f);
  ASSERT_EQ(r.entries.size(), before.last_index) << "entries lost across the restart";
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(r.entries[i].index, i + 1);
    EXPECT_EQ(r.entries[i].term, log[i].term) << "index " << i + 1;
    EXPECT_EQ(r.entries[i].data, log[i].data) << "index " << i + 1;
  }
}

TEST_F(RaftOnWal, ReplayWithAnIndexGapStartsStateSuspectOnThePrefix) {
  ScratchDir dir;
  {
    auto opened = wal::RaftWal::open(dir.path(), false, false);
    ASSERT_TRUE(opened.ok());
    auto& w = **opened;
    ASSERT_TRUE(w.persist_hard_state(7, wal::HardState{2, 1}).ok());
    for (uint64_t i : {1, 2, 4}) {
      std::vector<wal::LogEntry> e{wal::LogEntry{2, i, "x"}};
      auto seq = w.append_entries(7, e);
      ASSERT_TRUE(seq.ok());
      w.submit();
      ASSERT_TRUE(w.wait_durable(*seq).ok());
    }
  }
  RaftConfig cfg;
  cfg.peers = {{1, "local:1"}, {2, "local:2"}, {3, "local:3"}};
  cfg.shard_id = 7;
  cfg.wal_path = dir.path();
  NodeDeps deps;
  auto loop = std::make_shared<Loop>();
  deps.env = loop;
  deps.state_machine = std::make_shared<RecordingSM>();
  deps.metrics = std::make_shared<InMemoryRaftMetrics>();
  deps.counters = std::make_shared<GroupCounters>();
  deps.tunables = Tunables{};
  auto started = start_raft_node_with_wal(cfg, deps, wal::wal_opener());
  ASSERT_TRUE(started.ok()) << started.status();
  loop->post([&] { started->run.start(); });
  // Status is published once the loop runs; well before the first election timeout.
  ASSERT_TRUE(loop->run_until([&] { return started->handle.status().last_index == 2; }, Group::kWait));
  NodeStatus st = started->handle.status();
  EXPECT_TRUE(st.state_suspect);
  EXPECT_EQ(st.role, Role::Follower);
  EXPECT_EQ(st.term, 2u);
  EXPECT_EQ(st.voted_for, 1u);
  started->handle.shutdown();
  ASSERT_TRUE(loop->run_until([&] { return started->run.done(); }, Group::kWait));
  EXPECT_TRUE(loop->drain(Group::kWait));
}

}  // namespace
}  // namespace corvane::raft::integration

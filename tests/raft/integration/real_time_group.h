#pragma once
// In-process Raft groups on the real Raft WAL: every node keeps its WAL in a directory of its
// own (real files, real fdatasync, behind a fault-injecting file layer), all nodes run on one
// real-time single-threaded loop that the test thread drives, and the transport hands each RPC
// to the peer's handle on the same loop. One WAL per node holds every shard (group) the node
// hosts; a node restarts from what its WAL replays.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "io/fault_file_system.h"
#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/real_time_loop.h"
#include "raft/wal/raft_wal_adapter.h"

namespace corvane::raft::integration {

using Loop = sim::RealTimeLoop;

// ---------------------------------------------------------------------------
struct Applied {
  uint64_t index = 0;
  uint64_t term = 0;
  std::string payload;
  bool operator==(const Applied&) const = default;
};
inline void PrintTo(const Applied& a, std::ostream* os) {
  *os << "{" << a.index << "@" << a.term << " " << a.payload.substr(0, 24) << "}";
}

// Records every applied entry; the outcome handed to the proposer is the entry's index.
class RecordingSM final : public StateMachine {
 public:
  void apply(uint64_t index, uint64_t term, std::string payload,
             std::function<void(Result<ApplyOutcome>)> done) override {
    applied.push_back(Applied{index, term, std::move(payload)});
    done(ApplyOutcome(std::to_string(index)));
  }
  std::vector<Applied> applied;  // touched on the loop thread only
};

using Handles = std::map<uint64_t, RaftHandle>;  // node id -> handle, of one shard

// Hands every RPC to the peer's handle on the same loop; the answer comes back one loop turn
// later, as from a network.
class LoopTransport final : public RaftTransport {
 public:
  LoopTransport(std::shared_ptr<Loop> loop, Handles* peers) : loop_(std::move(loop)), peers_(peers) {}
  std::optional<std::string> peer_addr(uint64_t id) override { return "local:" + std::to_string(id); }
  void append_entries(uint64_t p, AppendEntriesRequest r,
                      std::function<void(Result<AppendEntriesResponse>)> d) override {
    auto h = peer(p);
    if (!h) return d(absl::UnavailableError("peer down"));
    spawn(*loop_, serve_append(loop_, *h, std::move(r), std::move(d)));
  }
  void request_vote(uint64_t p, RequestVoteRequest r, std::function<void(Result<RequestVoteResponse>)> d) override {
    auto h = peer(p);
    if (!h) return d(absl::UnavailableError("peer down"));
    spawn(*loop_, serve_vote(loop_, *h, r, std::move(d)));
  }
  void install_snapshot(uint64_t, InstallSnapshotRequest,
                        std::function<void(Result<InstallSnapshotResponse>)> d) override {
    d(absl::UnimplementedError("no snapshots"));
  }
  void timeout_now(uint64_t, TimeoutNowRequest, std::function<void(Result<TimeoutNowResponse>)> d) override {
    d(absl::UnimplementedError("no transfer"));
  }

 private:
  std::optional<RaftHandle> peer(uint64_t id) const {
    auto it = peers_->find(id);
    if (it == peers_->end()) return std::nullopt;
    return it->second;
  }
  static LazyTask<void> serve_append(std::shared_ptr<Loop> loop, RaftHandle h, AppendEntriesRequest req,
                                 std::function<void(Result<AppendEntriesResponse>)> done) {
    AppendEntriesResponse r = co_await h.append_entries(std::move(req), loop);
    loop->post([done = std::move(done), r] { done(r); });
  }
  static LazyTask<void> serve_vote(std::shared_ptr<Loop> loop, RaftHandle h, RequestVoteRequest req,
                               std::function<void(Result<RequestVoteResponse>)> done) {
    RequestVoteResponse r = co_await h.request_vote(req, loop);
    loop->post([done = std::move(done), r] { done(r); });
  }

  std::shared_ptr<Loop> loop_;
  Handles* peers_;
};

// ---------------------------------------------------------------------------
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "raft-int-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct GroupOptions {
  std::vector<uint64_t> shards{7};
  uint64_t nodes = 3;
  // One WAL per node opened by the test and shared by all its shards, instead of each node
  // opening its own through start_raft_node_with_wal (one shard only).
  bool shared_wal = false;
};

struct ProposeRun {
  std::map<std::string, uint64_t> acked;  // payload -> index it committed at
  std::vector<std::string> errors;        // texts of the failed attempts (retried)
  size_t gave_up = 0;
  int running = 0;
};

// A set of Raft groups (shards) over the same nodes. The disks (directories and their fault
// layers) outlive stop()/start(), so a start after a stop is a restart from the WALs.
class Group {
 public:
  static constexpr Duration kWait = std::chrono::seconds(60);

  explicit Group(GroupOptions o) : opts_(std::move(o)), loop_(std::make_shared<Loop>()) {
    for (uint64_t id = 1; id <= opts_.nodes; ++id) {
      disks_[id].dir = std::make_unique<ScratchDir>();
      disks_[id].fs = std::make_unique<io::FaultFileSystem>();
    }
  }
  ~Group() { stop(); }

  // Starts every node of every shard from what its WAL holds. Failures are test failures.
  void start() {
    ASSERT_TRUE(runs_.empty()) << "already running";
    replayed_.clear();
    for (uint64_t id = 1; id <= opts_.nodes; ++id) {
      if (opts_.shared_wal) {
        auto opened = wal::RaftWal::open(disks_[id].dir->path(), false, false, wal::OpenOptions{disks_[id].fs.get()});
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        auto replay = (*opened)->replay();
        ASSERT_TRUE(replay.ok()) << replay.error().to_string();
        auto adapter = std::make_shared<wal::RaftWalAdapter>(*opened);
        wals_[id] = adapter;
        for (uint64_t shard : opts_.shards) {
          auto r = wal::replayed_shard_for_core(*replay, shard);
          ASSERT_TRUE(r.ok()) << r.status();
          replayed_[{shard, id}] = *r;
          auto s = start_raft_node_on_shared_wal(config(shard, id), deps(shard, id), adapter, std::move(*r));
          handles_[shard][id] = s.handle;
          runs_.push_back(std::move(s.run));
        }
      } else {
        ASSERT_EQ(opts_.shards.size(), 1u);
        uint64_t shard = opts_.shards.front();
        wal::OpenOptions oo{disks_[id].fs.get()};
        WalOpener inner = wal::wal_opener(oo);
        WalOpener opener;
        opener.open = [this, id, inner](const std::string& dir, bool no_fsync) -> Result<std::shared_ptr<RaftWal>> {
          auto w = inner.open(dir, no_fsync);
          if (w.ok()) wals_[id] = std::dynamic_pointer_cast<wal::RaftWalAdapter>(*w);
          return w;
        };
        opener.replay = [this, id, inner](RaftWal& w, uint64_t s) -> Result<ReplayedShard> {
          auto r = inner.replay(w, s);
          if (r.ok()) replayed_[{s, id}] = *r;
          return r;
        };
        RaftConfig cfg = config(shard, id);
        cfg.wal_path = disks_[id].dir->path();
        auto s = start_raft_node_with_wal(cfg, deps(shard, id), opener);
        ASSERT_TRUE(s.ok()) << s.status();
        handles_[shard][id] = s->handle;
        runs_.push_back(std::move(s->run));
      }
    }
    for (auto& r : runs_) loop_->post([&r] { r.start(); });
    // Let one node stand at once instead of waiting for an election timeout.
    for (uint64_t shard : opts_.shards) handles_[shard][1].send(msg::Campaign{});
  }

  // Shuts every node down, waits for their loops to end and closes the WALs.
  void stop() {
    if (runs_.empty() && wals_.empty()) return;
    for (auto& [shard, hs] : handles_)
      for (auto& [id, h] : hs) h.shutdown();
    bool ended = loop_->run_until(
        [&] {
          for (auto& r : runs_)
            if (!r.done()) return false;
          return true;
        },
        kWait);
    EXPECT_TRUE(ended) << "nodes did not stop";
    EXPECT_TRUE(loop_->drain(kWait)) << "work left on the loop after the nodes stopped";
    runs_.clear();
    handles_.clear();
    wals_.clear();  // the last owners: closes every WAL
  }

  Loop& loop() { return *loop_; }
  std::shared_ptr<Loop> loop_ptr() { return loop_; }
  const std::vector<uint64_t>& shards() const { return opts_.shards; }
  uint64_t nodes() const { return opts_.nodes; }
  RaftHandle& handle(uint64_t shard, uint64_t node) { return handles_.at(shard).at(node); }
  RecordingSM& sm(uint64_t shard, uint64_t node) { return *sms_.at({shard, node}); }
  io::FaultFileSystem& fs(uint64_t node) { return *disks_.at(node).fs; }
  const std::string& dir(uint64_t node) { return disks_.at(node).dir->path(); }
  wal::RaftWal& wal(uint64_t node) { return *wals_.at(node)->wal(); }
  // What the last start handed to each node (shard, node).
  const ReplayedShard& replayed(uint64_t shard, uint64_t node) const { return replayed_.at({shard, node}); }

  // The node that believes it leads the shard at the highest term.
  std::optional<uint64_t> leader(uint64_t shard) {
    std::optional<uint64_t> best;
    uint64_t best_term = 0;
    for (auto& [id, h] : handles_.at(shard)) {
      NodeStatus s = h.status();
      if (s.role == Role::Leader && (!best || s.term > best_term)) {
        best = id;
        best_term = s.term;
      }
    }
    return best;
  }
  std::optional<uint64_t> wait_leader(uint64_t shard) {
    loop_->run_until([&] { return leader(shard).has_value(); }, kWait);
    return leader(shard);
  }

  // True once the shard has a leader whose whole log is committed and every node has applied it.
  bool converged(uint64_t shard) {
    auto l = leader(shard);
    if (!l) return false;
    NodeStatus ls = handle(shard, *l).status();
    if (ls.commit_index != ls.last_index) return false;
    for (auto& [id, h] : handles_.at(shard))
      if (h.applied_index() != ls.last_index) return false;
    return true;
  }
  bool wait_converged() {
    return loop_->run_until(
        [&] {
          for (uint64_t s : opts_.shards)
            if (!converged(s)) return false;
          return true;
        },
        kWait);
  }

  // Proposes `payloads` to `shard` from `clients` concurrent clients, each retrying a failed
  // proposal at the then leader. Runs the loop until every client is done.
  void propose_all(uint64_t shard, const std::vector<std::string>& payloads, int clients, ProposeRun* run) {
    for (int c = 0; c < clients; ++c) {
      std::vector<std::string> mine;
      for (size_t i = c; i < payloads.size(); i += clients) mine.push_back(payloads[i]);
      ++run->running;
      spawn(*loop_, client(shard, std::move(mine), run));
    }
  }
  bool wait_clients(const std::vector<ProposeRun*>& runs) {
    return loop_->run_until(
        [&] {
          for (auto* r : runs)
            if (r->running > 0) return false;
          return true;
        },
        kWait);
  }

 private:
  struct Disk {
    std::unique_ptr<ScratchDir> dir;
    std::unique_ptr<io::FaultFileSystem> fs;
  };

  RaftConfig config(uint64_t shard, uint64_t id) const {
    RaftConfig cfg;
    cfg.peers.clear();
    for (uint64_t p = 1; p <= opts_.nodes; ++p) cfg.peers.push_back(PeerInfo{p, "local:" + std::to_string(p)});
    cfg.node_id = id;
    cfg.shard_id = shard;
    // Generous against a loaded machine: the test thread runs every node and the WAL threads.
    cfg.election_timeout_min_ms = 500;
    cfg.election_timeout_max_ms = 1000;
    cfg.heartbeat_interval_ms = 80;
    // A restarted node applies its committed log again into its fresh state machine.
    cfg.reapply_from_snapshot = true;
    return cfg;
  }

  NodeDeps deps(uint64_t shard, uint64_t id) {
    auto sm = std::make_shared<RecordingSM>();
    sms_[{shard, id}] = sm;
    NodeDeps d;
    d.env = loop_;
    d.transport = std::make_shared<LoopTransport>(loop_, &handles_[shard]);
    d.state_machine = sm;
    d.metrics = std::make_shared<InMemoryRaftMetrics>();
    d.counters = std::make_shared<GroupCounters>();
    d.tunables = Tunables{};
    return d;
  }

  LazyTask<void> client(uint64_t shard, std::vector<std::string> payloads, ProposeRun* run) {
    for (const auto& p : payloads) {
      for (int attempt = 0;; ++attempt) {
        if (attempt == 500) {
          ++run->gave_up;
          break;
        }
        auto l = leader(shard);
        if (!l) {
          co_await sleep_for(*loop_, Millis(20));
          continue;
        }
        ProposeResult r = co_await handle(shard, *l).propose(p, loop_);
        if (r.ok()) {
          run->acked[p] = std::stoull(*r);
          break;
        }
        run->errors.push_back(std::string(r.status().message()));
        co_await sleep_for(*loop_, Millis(20));
      }
    }
    --run->running;
  }

  GroupOptions opts_;
  std::shared_ptr<Loop> loop_;
  std::map<uint64_t, Disk> disks_;
  std::map<uint64_t, Handles> handles_;  // shard -> node -> handle
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<RecordingSM>> sms_;
  std::map<uint64_t, std::shared_ptr<wal::RaftWalAdapter>> wals_;
  std::map<std::pair<uint64_t, uint64_t>, ReplayedShard> replayed_;
  std::vector<LazyTask<void>> runs_;
};

}  // namespace corvane::raft::integration

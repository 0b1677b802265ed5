// A Raft group's node: one task (RaftNode::run) that owns the node state, and
// a clonable RaftHandle through which owners and the RaftService servers reach
// it. Everything that enters the node goes through its mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "raft/interfaces.h"
#include "raft/quorum.h"
#include "raft/raft_config.h"
#include "raft/runtime_names.h"
#include "raft/tunables.h"
#include "raft/types.h"
#include "util/status.h"

namespace corvane::raft {

// Outcome of a proposal: the state machine's apply outcome, or an error whose
// message is the node's text. Errors whose text is "leadership lost" or
// "raft node closed" mean the OUTCOME IS UNKNOWN: the entry may still be
// committed and applied by a later leader. Callers must not blindly retry a
// non-idempotent write on those; see outcome_unknown().
using ProposeResult = Result<ApplyOutcome>;
inline constexpr const char* kLeadershipLost = "leadership lost";
inline constexpr const char* kNodeClosed = "raft node closed";
bool outcome_unknown(const Status& s);

// The refusal a leader gives proposals while it reconciles its state after an unclean restart
// (its shard number goes in the braces).
inline constexpr const char* kReconcilingAfterRestartText =
    "leader of shard {} is reconciling its state after an unclean restart — retry shortly";
Status reconciling_after_restart(uint64_t shard);

struct ReadCommittedAnswer {
  std::vector<LogEntry> entries;  // payload, index, term of committed non-empty entries
  uint64_t snapshot_index = 0;
  uint64_t commit_index = 0;
  uint64_t last_applied = 0;
};

struct CommittedEntry {
  std::shared_ptr<const std::string> data;
  uint64_t index = 0;
  uint64_t term = 0;
};

namespace msg {
struct Shutdown {};
struct AppendEntries {
  AppendEntriesRequest req;
  OneShotSender<AppendEntriesResponse> reply;
};
struct RequestVote {
  RequestVoteRequest req;
  OneShotSender<RequestVoteResponse> reply;
};
struct InstallSnapshot {
  InstallSnapshotRequest req;
  OneShotSender<InstallSnapshotResponse> reply;
};
struct AppendEntriesReply {
  uint64_t peer = 0, term = 0, match_index = 0, conflict_term = 0, conflict_index = 0;
  bool success = false;
};
struct InstallSnapshotReply {
  uint64_t peer = 0, term = 0, index = 0;
  bool installed = false;
};
struct PeerTerm {
  uint64_t peer = 0, term = 0;
};
struct VoteReply {
  uint64_t voter = 0, term = 0;
  bool granted = false, pre_vote = false;
};
struct Campaign {};
struct CampaignHint {};
struct TransferLeadership {
  uint64_t target = 0;
  OneShotSender<Status> reply;
};
struct TimeoutNow {
  uint64_t term = 0, leader_id = 0;
  OneShotSender<TimeoutNowResponse> reply;
};
struct Propose {
  std::string payload;
  OneShotSender<ProposeResult> reply;
};
struct ReadCommitted {
  uint64_t from_index = 0, max_count = 0;
  OneShotSender<ReadCommittedAnswer> reply;
};
}  // namespace msg

using RaftMessage =
    std::variant<msg::Shutdown, msg::AppendEntries, msg::RequestVote, msg::InstallSnapshot, msg::AppendEntriesReply,
                 msg::InstallSnapshotReply, msg::PeerTerm, msg::VoteReply, msg::Campaign, msg::CampaignHint,
                 msg::TransferLeadership, msg::TimeoutNow, msg::Propose, msg::ReadCommitted>;

using Mailbox = runtime::Mailbox<RaftMessage>;

// A snapshot of the node's state, published at the end of every loop pass
// for observers outside the task (tests, status pages).
struct NodeStatus {
  Role role = Role::Follower;
  uint64_t term = 0;
  std::optional<uint64_t> voted_for;
  std::optional<uint64_t> leader_id;
  uint64_t commit_index = 0;
  uint64_t last_applied = 0;
  uint64_t last_index = 0;
  uint64_t snapshot_index = 0;
  bool state_suspect = false;
  bool state_diverged = false;
};

// Cells shared between the node and its handles.
struct SharedCells {
  std::atomic<bool> is_leader{false};
  std::mutex leader_hint_mu;
  std::optional<uint64_t> leader_hint;
  std::shared_ptr<WatchSender<std::optional<uint64_t>>> leadership =
      std::make_shared<WatchSender<std::optional<uint64_t>>>(std::nullopt);
  std::shared_ptr<BroadcastSender<CommittedEntry>> committed = std::make_shared<BroadcastSender<CommittedEntry>>(256);
  std::atomic<uint64_t> applied_index{0};
  std::atomic<bool> shared_quarantined{false};
  std::atomic<bool> shared_diverged{false};
  std::atomic<bool> shared_heal_only{false};
  std::atomic<uint64_t> leader_contact_unix_ms{0};
  std::mutex status_mu;
  NodeStatus status;
};

// Test-only switches. Never set outside tests.
struct TestingKnobs {
  // Grant a real vote even after voting for another candidate in the term:
  // deliberately breaks election safety so that the checks can be shown to fail.
  bool allow_double_vote = false;
  // Known-broken variants, each of which must be caught by the simulator's checks:
  // a follower writes entries it already holds to the WAL again;
  bool repersist_held_entries = false;
  // entries count as durable once handed to the WAL, before the flush;
  bool ack_before_durable = false;
  // votes and pre-votes are granted without comparing the candidate's log.
  bool skip_vote_log_check = false;
};

// What a node is built from besides its configuration.
struct NodeDeps {
  std::shared_ptr<Env> env;
  std::shared_ptr<RaftTransport> transport;
  std::shared_ptr<StateMachine> state_machine;
  std::shared_ptr<RaftMetrics> metrics;         // default: the process metrics registry
  std::shared_ptr<GroupCounters> counters;      // default: the process-wide counters
  std::optional<Tunables> tunables;             // default: Tunables::process()
  RaftObserver* observer = nullptr;
  TestingKnobs testing;
};

class RaftNode;

class RaftHandle {
 public:
  RaftHandle() = default;

  // Owner operations. `env` is the executor of the calling task.
  LazyTask<ProposeResult> propose(std::string payload, std::shared_ptr<Env> env) const;
  LazyTask<ReadCommittedAnswer> read_committed(uint64_t from_index, uint64_t max_count, std::shared_ptr<Env> env) const;
  std::optional<std::string> leader_addr() const;
  // Leadership transfer request; answered by the node.
  LazyTask<Status> transfer_leadership(uint64_t target, std::shared_ptr<Env> env) const;

  // RPC entry operations; a closed group answers the zero answer.
  LazyTask<AppendEntriesResponse> append_entries(AppendEntriesRequest req, std::shared_ptr<Env> env) const;
  LazyTask<RequestVoteResponse> request_vote(RequestVoteRequest req, std::shared_ptr<Env> env) const;
  LazyTask<InstallSnapshotResponse> install_snapshot(InstallSnapshotRequest req, std::shared_ptr<Env> env) const;
  LazyTask<TimeoutNowResponse> timeout_now(uint64_t term, uint64_t leader_id, std::shared_ptr<Env> env) const;

  // Sends a message without waiting (Shutdown, Campaign, CampaignHint, ...).
  bool send(RaftMessage m) const { return mailbox_ && mailbox_->push(std::move(m)); }
  void shutdown() const { send(msg::Shutdown{}); }

  // `is_leader` is advisory: it says this node believed itself leader a moment
  // ago. It is NOT a read lease; a linearizable read must go through the log.
  bool is_leader() const { return cells_->is_leader.load(); }
  std::optional<uint64_t> leader_hint() const;
  uint64_t applied_index() const { return cells_->applied_index.load(); }
  NodeStatus status() const;
  std::shared_ptr<WatchSender<std::optional<uint64_t>>> leadership() const { return cells_->leadership; }
  BroadcastReceiver<CommittedEntry> subscribe_committed() const { return cells_->committed->subscribe(); }
  const std::shared_ptr<SharedCells>& cells() const { return cells_; }
  const std::shared_ptr<const RaftConfig>& config() const { return config_; }
  uint64_t node_id() const { return node_id_; }
  std::shared_ptr<FlushHandle> flush_handle() const { return flush_handle_; }

 private:
  friend class RaftNode;
  std::shared_ptr<const RaftConfig> config_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<SharedCells> cells_;
  std::shared_ptr<RaftTransport> transport_;
  std::shared_ptr<FlushHandle> flush_handle_;
  uint64_t node_id_ = 0;
};

struct StartedNode {
  RaftHandle handle;
  LazyTask<void> run;  // the node's loop; spawn it (or start it) on the node's Env
};

// A group over a Raft WAL shared with other groups, its records already
// replayed by the owner. Without a WAL the replayed records are ignored.
StartedNode start_raft_node_on_shared_wal(RaftConfig config, NodeDeps deps, std::shared_ptr<RaftWal> wal,
                                          std::optional<ReplayedShard> replayed);

// A group with a WAL of its own in `config.wal_path` (in memory when unset).
// `open` opens the directory (no_fsync and no_io_thread = config.wal_no_fsync);
// `replay` gives back the group's records. Failures stop the start with
// "failed to open raft WAL: ..." or "failed to replay raft WAL: ...".
struct WalOpener {
  std::function<Result<std::shared_ptr<RaftWal>>(const std::string& dir, bool no_fsync)> open;
  std::function<Result<ReplayedShard>(RaftWal& wal, uint64_t shard_id)> replay;
};
Result<StartedNode> start_raft_node_with_wal(RaftConfig config, NodeDeps deps, const WalOpener& open_wal);

class RaftLog;
// The entries of one AppendEntries request from `next`: at most `max_count`
// entries and at most `byte_cap` payload bytes, but at least one entry when
// the log holds one (an entry alone above the cap is sent with a warning).
std::vector<RaftEntry> take_append_batch(const RaftLog& log, uint64_t next, uint64_t max_count, uint64_t byte_cap,
                                         uint64_t shard_id);

// Membership helpers shared by the node and its tests (quorum_of is in raft/quorum.h).
std::pair<uint64_t, uint64_t> initial_commit_and_applied(uint64_t persisted_commit, uint64_t snapshot_index,
                                                         uint64_t last_index, bool reapply_from_snapshot);

}  // namespace corvane::raft

// The node's task state and the declarations of its parts, shared by the files that implement
// them: the loop and mailbox (node.cpp), proposals, persistence, replication (leader side),
// append handling (follower side), elections and pre-vote, and the lease.
#pragma once

#include <map>
#include <set>

#include "raft/log.h"
#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/progress.h"
#include "raft/quorum.h"

namespace corvane::raft {

namespace node_detail {

inline std::string debug_opt(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

inline uint64_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(to - from).count());
}

inline Status unknown_outcome(const char* text) { return Status(absl::StatusCode::kUnknown, text); }

}  // namespace node_detail
using node_detail::debug_opt;
using node_detail::ms_between;
using node_detail::unknown_outcome;

class RaftNode {
 public:
  RaftNode(std::shared_ptr<const RaftConfig> config, NodeDeps deps, std::shared_ptr<RaftWal> wal);
  ~RaftNode();

  static LazyTask<void> run(std::unique_ptr<RaftNode> node);
  RaftHandle make_handle() const;
  void restore_from(ReplayedShard replayed);
  LazyTask<void> reconcile_term_after_restore(uint64_t durable_term);
  void set_quarantine();
  void maybe_end_replay_gap();

 private:
  struct AppendResult {
    AppendEntriesResponse resp;
    bool leader_recognised = false;
  };
  // A matched request whose WAL write is left to the caller (group commit of
  // several requests): its entries, the commit index it proves and the
  // agreeing index from before it.
  struct DeferredAppend {
    std::vector<LogEntry> entries;
    uint64_t commit_to = 0;
    uint64_t agreeing = 0;
    bool deferred = false;
  };

  LazyTask<void> loop();
  LazyTask<bool> step(RaftMessage m);
  LazyTask<void> handle_propose(msg::Propose p);
  LazyTask<void> handle_proposals(std::vector<msg::Propose> batch);
  LazyTask<void> leader_propose_drain(msg::Propose first, std::optional<RaftMessage>* held);
  LazyTask<void> single_member_drain(std::optional<RaftMessage>* held);
  LazyTask<void> apply_pass(bool* apply_cut);

  LazyTask<Status> persist_entries(std::vector<LogEntry> entries, const char* label = "persist entries");
  LazyTask<Status> persist_hard_state();
  LazyTask<Status> await_durable(uint64_t seq);
  void persist_commit_index();
  Status report_wal_error(const char* label, Status st);
  std::optional<std::string> check_disk_floor();
  std::optional<std::string> check_log_high_watermark();
  // Write admission of one proposal: none, or the refusal to answer it with.
  std::optional<Status> write_refusal();
  Status index_exhausted() const;
  // Steps a message that a drain took from the mailbox but did not handle; false on Shutdown.
  LazyTask<bool> step_held(RaftMessage m, bool* rearm);

  // Why entries go out: a heartbeat tick (every peer hears from the leader,
  // stalled in-flight entries are sent again), new entries in the log (only
  // what has not been sent yet), or a peer's refusal (from its next index).
  enum class Send { Tick, NewEntries, Resend };
  LazyTask<void> replicate_round(Send why = Send::Tick);
  void replicate_to_peer(uint64_t peer, Send why = Send::Resend);
  uint64_t send_append_entries(uint64_t peer, uint64_t from);
  void send_term_probe(uint64_t peer);
  LazyTask<AppendResult> handle_append_entries(AppendEntriesRequest req, DeferredAppend* defer = nullptr);
  LazyTask<bool> follower_append_drain(msg::AppendEntries first, std::optional<RaftMessage>* held);
  LazyTask<void> on_append_reply(msg::AppendEntriesReply r);
  void maybe_advance_commit();
  void warn_commit_stall();
  ReadCommittedAnswer committed_entries(uint64_t start, uint64_t max);

  LazyTask<void> become_leader();
  LazyTask<Status> step_down(uint64_t term, std::optional<uint64_t> leader);
  void update_leader(std::optional<uint64_t> leader);

  uint64_t election_timeout();
  LazyTask<void> on_election_timeout();
  LazyTask<void> start_campaign();
  void send_vote_request(uint64_t peer, RequestVoteRequest req);
  LazyTask<RequestVoteResponse> handle_request_vote(RequestVoteRequest req);
  LazyTask<void> on_vote_reply(msg::VoteReply r);

  LazyTask<void> check_quorum();
  void record_peer_contact(uint64_t peer);
  LazyTask<void> on_peer_term(uint64_t peer, uint64_t term);

  // Membership.
  bool is_single_member() const { return cfg_.peers.size() == 1; }
  bool is_learner(uint64_t id) const { return !cfg_.learners.empty() && cfg_.learners.count(id); }
  bool is_member(uint64_t id) const {
    if (cfg_.learners.count(id)) return true;
    for (const auto& p : cfg_.peers)
      if (p.id == id) return true;
    return false;
  }
  bool quorum_holds(const std::function<bool(uint64_t)>& yes) const { return has_quorum(cfg_, node_id_, yes); }
  uint64_t voter_count() const {
    uint64_t v = 0;
    for (const auto& p : cfg_.peers)
      if (!is_learner(p.id)) ++v;
    return v;
  }
  uint64_t quorum() const { return quorum_of(cfg_); }
  std::vector<uint64_t> other_peer_ids() const {
    std::vector<uint64_t> out;
    for (const auto& p : cfg_.peers)
      if (p.id != node_id_) out.push_back(p.id);
    return out;
  }
  std::vector<uint64_t> other_voter_ids() const {
    std::vector<uint64_t> out;
    for (const auto& p : cfg_.peers)
      if (p.id != node_id_ && !is_learner(p.id)) out.push_back(p.id);
    return out;
  }
  uint64_t lease_window_ms() const { return std::max(cfg_.election_timeout_min_ms, cfg_.election_timeout_max_ms); }
  void set_leader_hint(std::optional<uint64_t> v) {
    std::lock_guard<std::mutex> g(cells_->leader_hint_mu);
    cells_->leader_hint = v;
  }
  void publish_status();
  void arm_timer(Instant at);

  std::shared_ptr<const RaftConfig> config_;
  const RaftConfig& cfg_;
  uint64_t node_id_;
  uint64_t shard_;
  std::shared_ptr<Env> env_;
  std::shared_ptr<RaftTransport> transport_;
  std::shared_ptr<StateMachine> sm_;
  std::shared_ptr<RaftWal> wal_;
  std::shared_ptr<RaftMetrics> metrics_;
  std::shared_ptr<GroupCounters> counters_;
  Tunables tun_;
  RaftObserver* observer_;
  TestingKnobs testing_;
  std::shared_ptr<FlushHandle> flush_handle_;

  std::shared_ptr<SharedCells> cells_ = std::make_shared<SharedCells>();
  std::shared_ptr<Notify> waker_;
  std::shared_ptr<Mailbox> mailbox_;

  // Role state and hard state.
  std::optional<uint64_t> voted_for_;
  std::optional<uint64_t> leader_id_;
  std::set<uint64_t> votes_granted_;
  std::map<uint64_t, Progress> progress_;  // per peer, kept by a leader
  uint64_t current_term_ = 0;
  uint64_t commit_index_ = 0;
  uint64_t last_applied_ = 0;
  Role role_ = Role::Follower;
  std::optional<uint64_t> prevote_term_;
  std::set<uint64_t> prevote_grants_;

  Instant lease_deadline_{};
  std::optional<Instant> last_leader_contact_;
  std::optional<Instant> last_heal_warn_;
  std::optional<Instant> boot_hole_since_;
  Instant started_at_{};
  std::optional<Instant> apply_retry_at_;
  std::map<uint64_t, OneShotSender<ProposeResult>> pending_replies_;
  std::optional<std::pair<uint64_t, Instant>> stall_commit_;
  std::optional<Instant> last_stall_warn_;

  RaftLog log_;
  uint64_t persisted_commit_index_ = 0;
  uint32_t missed_lease_windows_ = 0;
  uint32_t voided_lease_checks_ = 0;
  uint32_t lease_misses_to_step_down_ = 1;
  uint32_t failed_campaigns_ = 0;
  uint32_t apply_attempts_ = 0;
  bool counted_as_multi_member_ = false;
  bool counted_as_leader_ = false;
  bool state_suspect_ = false;
  bool state_diverged_ = false;
  // Started from a replay with an index gap: no candidacy on this log until a leader has
  // caught it up past `replay_gap_after_` (or none was heard for a lease window after the hold-off).
  bool replay_gap_ = false;
  uint64_t replay_gap_after_ = 0;

  // Loop timers.
  Instant election_deadline_{};
  Instant next_heartbeat_{};
  uint64_t timer_id_ = 0;
  std::optional<Instant> timer_at_;
};


}  // namespace corvane::raft

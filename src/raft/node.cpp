#include "raft/node.h"

#include <spdlog/spdlog.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "raft/log.h"
#include "raft/metrics.h"

namespace corvane::raft {

const char* role_name(Role r) {
  switch (r) {
    case Role::Follower:
      return "Follower";
    case Role::Candidate:
      return "Candidate";
    case Role::Leader:
      return "Leader";
  }
  return "?";
}

bool outcome_unknown(const Status& s) {
  return !s.ok() && (s.message() == kLeadershipLost || s.message() == kNodeClosed);
}

uint64_t quorum_of(const RaftConfig& c) {
  uint64_t v = 0;
  for (const auto& p : c.peers)
    if (!c.learners.count(p.id)) ++v;
  if (c.peers.empty()) return 1;
  return v / 2 + 1;
}

std::pair<uint64_t, uint64_t> initial_commit_and_applied(uint64_t c, uint64_t s, uint64_t l, bool r) {
  uint64_t commit = std::min(l, std::max(c, s));
  uint64_t applied = (r && commit >= s) ? s : commit;
  return {commit, applied};
}

std::vector<RaftEntry> take_append_batch(const RaftLog& log, uint64_t next, uint64_t max_count, uint64_t byte_cap,
                                         uint64_t shard_id) {
  std::vector<RaftEntry> out;
  uint64_t bytes = 0;
  for (auto& e : log.entries(next, max_count)) {
    if (!out.empty() && bytes + e.data.size() > byte_cap) break;
    if (out.empty() && e.data.size() > byte_cap) {
      spdlog::warn("[raft {}] entry {} of {} bytes exceeds the AppendEntries payload cap of {} bytes; sending it alone",
                   shard_id, e.index, e.data.size(), byte_cap);
    }
    bytes += e.data.size();
    out.push_back(RaftEntry{e.term, e.index, std::move(e.data), 0});
  }
  return out;
}

namespace {

std::string debug_opt(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

uint64_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(to - from).count());
}

// Free bytes of the filesystem holding `path`; asked of the system at most once
// per second for the whole process. nullopt when unknown.
std::optional<uint64_t> disk_free_bytes(const std::string& path) {
  static std::atomic<int64_t> last_query_ms{-1000000};
  static std::atomic<uint64_t> cached{std::numeric_limits<uint64_t>::max()};
  int64_t now_ms = std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count();
  int64_t last = last_query_ms.load();
  if (now_ms - last >= 1000 && last_query_ms.compare_exchange_strong(last, now_ms)) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0) {
      cached.store(static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
    } else {
      cached.store(std::numeric_limits<uint64_t>::max());
    }
  }
  uint64_t v = cached.load();
  if (v == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return v;
}

Status unknown_outcome(const char* text) { return Status(absl::StatusCode::kUnknown, text); }

}  // namespace

// ===========================================================================
class RaftNode {
 public:
  RaftNode(std::shared_ptr<const RaftConfig> config, NodeDeps deps, std::shared_ptr<RaftWal> wal);
  ~RaftNode();

  static Task<void> run(std::unique_ptr<RaftNode> node);
  RaftHandle make_handle() const;
  void restore_from(ReplayedShard replayed);
  Task<void> reconcile_term_after_restore(uint64_t durable_term);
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

  Task<void> loop();
  Task<bool> step(RaftMessage m);
  Task<void> handle_propose(msg::Propose p);
  Task<void> handle_proposals(std::vector<msg::Propose> batch);
  Task<void> leader_propose_drain(msg::Propose first, std::optional<RaftMessage>* held);
  Task<void> single_member_drain(std::optional<RaftMessage>* held);
  Task<void> apply_pass(bool* apply_cut);

  Task<Status> persist_entries(std::vector<LogEntry> entries, const char* label = "persist entries");
  Task<Status> persist_hard_state();
  Task<Status> await_durable(uint64_t seq);
  void persist_commit_index();
  Status report_wal_error(const char* label, Status st);
  std::optional<std::string> check_disk_floor();
  std::optional<std::string> check_log_high_watermark();

  // Why entries go out: a heartbeat tick (every peer hears from the leader,
  // stalled in-flight entries are sent again), new entries in the log (only
  // what has not been sent yet), or a peer's refusal (from its next index).
  enum class Send { Tick, NewEntries, Resend };
  Task<void> replicate_round(Send why = Send::Tick);
  void replicate_to_peer(uint64_t peer, Send why = Send::Resend);
  uint64_t send_append_entries(uint64_t peer, uint64_t from);
  void send_term_probe(uint64_t peer);
  Task<AppendResult> handle_append_entries(AppendEntriesRequest req, DeferredAppend* defer = nullptr);
  Task<bool> follower_append_drain(msg::AppendEntries first, std::optional<RaftMessage>* held);
  Task<void> on_append_reply(msg::AppendEntriesReply r);
  void maybe_advance_commit();
  void warn_commit_stall();
  ReadCommittedAnswer committed_entries(uint64_t start, uint64_t max);

  Task<void> become_leader();
  Task<Status> step_down(uint64_t term, std::optional<uint64_t> leader);
  void update_leader(std::optional<uint64_t> leader);

  uint64_t election_timeout();
  Task<void> on_election_timeout();
  Task<void> start_campaign();
  void send_vote_request(uint64_t peer, RequestVoteRequest req);
  Task<RequestVoteResponse> handle_request_vote(RequestVoteRequest req);
  Task<void> on_vote_reply(msg::VoteReply r);

  Task<void> check_quorum();
  void record_peer_contact(uint64_t peer);
  Task<void> on_peer_term(uint64_t peer, uint64_t term);

  // Membership.
  bool is_single_member() const { return cfg_.peers.size() == 1; }
  bool is_learner(uint64_t id) const { return !cfg_.learners.empty() && cfg_.learners.count(id); }
  bool is_member(uint64_t id) const {
    if (cfg_.learners.count(id)) return true;
    for (const auto& p : cfg_.peers)
      if (p.id == id) return true;
    return false;
  }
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
  bool log_is_up_to_date(uint64_t last_log_term, uint64_t last_log_index) const {
    return last_log_term > log_.last_term() ||
           (last_log_term == log_.last_term() && last_log_index >= log_.last_index());
  }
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
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Mailbox> mailbox_;

  // Role state and hard state.
  std::optional<uint64_t> voted_for_;
  std::optional<uint64_t> leader_id_;
  std::set<uint64_t> votes_granted_;
  std::map<uint64_t, uint64_t> next_index_, match_index_;
  // Per peer: the last index sent and not yet acknowledged (entries past the
  // next index are in flight) and when the peer last made progress.
  struct Flow {
    uint64_t sent_to = 0;
    Instant progress_at{};
  };
  std::map<uint64_t, Flow> flow_;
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
  std::map<uint64_t, ReplySender<ProposeResult>> pending_replies_;
  std::set<uint64_t> heard_this_window_;
  std::map<uint64_t, Instant> last_ack_;
  std::optional<std::pair<uint64_t, Instant>> stall_commit_;
  std::optional<Instant> last_stall_warn_;

  RaftLog log_;
  uint64_t persisted_commit_index_ = 0;
  uint64_t wal_truncate_marker_ = 0;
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
  bool applies_held_ = false;

  // Loop timers.
  Instant election_deadline_{};
  Instant next_heartbeat_{};
  uint64_t timer_id_ = 0;
  std::optional<Instant> timer_at_;
};

// ---------------------------------------------------------------------------
RaftNode::RaftNode(std::shared_ptr<const RaftConfig> config, NodeDeps deps, std::shared_ptr<RaftWal> wal)
    : config_(std::move(config)),
      cfg_(*config_),
      node_id_(cfg_.node_id),
      shard_(cfg_.shard_id),
      env_(std::move(deps.env)),
      transport_(std::move(deps.transport)),
      sm_(std::move(deps.state_machine)),
      wal_(std::move(wal)),
      metrics_(deps.metrics ? std::move(deps.metrics) : RegistryRaftMetrics::process()),
      counters_(deps.counters ? std::move(deps.counters) : GroupCounters::process()),
      tun_(deps.tunables ? *deps.tunables : Tunables::process()),
      observer_(deps.observer),
      testing_(deps.testing) {
  waker_ = std::make_shared<Waker>(env_);
  mailbox_ = std::make_shared<Mailbox>(waker_);
  lease_misses_to_step_down_ = std::max<uint32_t>(1, tun_.lease_misses_to_step_down);
  Instant now = env_->now();
  started_at_ = now;
  lease_deadline_ = now;
  if (sm_) flush_handle_ = sm_->flush_handle();
}

RaftNode::~RaftNode() {
  if (counted_as_leader_) counters_->led.fetch_sub(1);
  if (counted_as_multi_member_) counters_->hosted.fetch_sub(1);
  if (timer_id_) env_->cancel_timer(timer_id_);
  waker_->abandon();
  mailbox_->close();
  cells_->is_leader.store(false);
  cells_->leadership->close();
}

RaftHandle RaftNode::make_handle() const {
  RaftHandle h;
  h.config_ = config_;
  h.mailbox_ = mailbox_;
  h.cells_ = cells_;
  h.transport_ = transport_;
  h.flush_handle_ = flush_handle_;
  h.node_id_ = node_id_;
  return h;
}

void RaftNode::restore_from(ReplayedShard r) {
  replay_gap_ = r.state_suspect;
  current_term_ = r.hard_state.term;
  voted_for_ = r.hard_state.vote;
  log_ = RaftLog::restore(r.snapshot_index, r.snapshot_term, std::move(r.entries));
  auto [commit, applied] =
      initial_commit_and_applied(r.commit_index, log_.snapshot_index(), log_.last_index(), cfg_.reapply_from_snapshot);
  commit_index_ = commit;
  last_applied_ = applied;
  persisted_commit_index_ = commit;
  cells_->applied_index.store(applied);
  wal_truncate_marker_ = log_.snapshot_index();
  replay_gap_after_ = log_.last_index();
}

Task<void> RaftNode::reconcile_term_after_restore(uint64_t durable_term) {
  if (current_term_ >= durable_term) co_return;
  spdlog::warn(
      "[raft {}] restored HardState term {} is below durable last-log term {}; reconciling current_term up to avoid "
      "term regression",
      node_id_, current_term_, durable_term);
  current_term_ = durable_term;
  voted_for_.reset();
  Status st = co_await persist_hard_state();
  if (!st.ok()) {
    spdlog::warn("[raft {}] failed to re-persist reconciled HardState at term {}: {}; will re-persist on the next term "
                 "advance",
                 node_id_, durable_term, std::string(st.message()));
  }
}

void RaftNode::set_quarantine() {
  bool multi = cfg_.peers.size() >= 2;
  bool proven = cfg_.proven_divergence && multi;
  bool diverged = (cfg_.boot_hole_diverged && multi) || proven;
  bool suspect = cfg_.unclean_shutdown && multi;
  replay_gap_ = replay_gap_ && multi;
  state_suspect_ = suspect || replay_gap_;
  state_diverged_ = diverged;
  cells_->shared_quarantined.store(
      (cfg_.unclean_shutdown || cfg_.boot_hole_diverged || cfg_.proven_divergence || replay_gap_) && multi);
  cells_->shared_diverged.store(diverged);
  cells_->shared_heal_only.store(proven);
  if (cfg_.boot_hole_diverged && multi && !proven) boot_hole_since_ = env_->now();
  if (proven) {
    spdlog::error(
        "[raft {}] reopening with PROVEN state divergence carried across the group restart: refusing candidacy until "
        "the leader re-installs this shard's state (no hold-off release — heal-only)",
        shard_);
  }
  if (cfg_.boot_hole_diverged && multi) {
    spdlog::error(
        "[raft {}] booting state-DIVERGED (boot hole self-check): refusing candidacy and AppendEntries until the "
        "leader re-installs this shard's state",
        shard_);
  }
  if (suspect) {
    spdlog::warn(
        "[raft {}] booting STATE-SUSPECT (unclean shutdown): refusing candidacy until the shard state digest is "
        "verified against a leader (hold-off {}ms)",
        shard_, cfg_.suspect_holdoff_ms);
  }
  if (replay_gap_) {
    spdlog::error(
        "[raft {}] booting STATE-SUSPECT (index gap in the replayed WAL after index {}): refusing candidacy until a "
        "leader has caught this replica up (hold-off {}ms, then only with no leader heard for a lease window)",
        shard_, replay_gap_after_, cfg_.suspect_holdoff_ms);
  }
}

void RaftNode::maybe_end_replay_gap() {
  // Caught up: the leader of this term committed one of its own entries past the gap here,
  // so every entry ever committed is in this log up to that point.
  if (!replay_gap_ || role_ != Role::Follower || !leader_id_ || *leader_id_ == node_id_) return;
  if (commit_index_ <= replay_gap_after_ || log_.term_at(commit_index_) != current_term_) return;
  spdlog::warn("[raft {}] replayed-log index gap after {} healed: caught up from leader {} to commit {}", shard_,
               replay_gap_after_, *leader_id_, commit_index_);
  replay_gap_ = false;
  if (!cfg_.unclean_shutdown) state_suspect_ = false;
  cells_->shared_quarantined.store(state_suspect_ || state_diverged_);
}

void RaftNode::publish_status() {
  std::lock_guard<std::mutex> g(cells_->status_mu);
  auto& s = cells_->status;
  s.role = role_;
  s.term = current_term_;
  s.voted_for = voted_for_;
  s.leader_id = leader_id_;
  s.commit_index = commit_index_;
  s.last_applied = last_applied_;
  s.last_index = log_.last_index();
  s.snapshot_index = log_.snapshot_index();
  s.state_suspect = state_suspect_;
  s.state_diverged = state_diverged_;
}

void RaftNode::arm_timer(Instant at) {
  if (timer_at_ && *timer_at_ == at) return;
  if (timer_id_) env_->cancel_timer(timer_id_);
  timer_at_ = at;
  auto waker = waker_;
  timer_id_ = env_->schedule_at(at, [waker] { waker->notify(); });
}

// ---------------------------------------------------------------------------
// Main loop.
Task<void> RaftNode::run(std::unique_ptr<RaftNode> node) { co_await node->loop(); }

Task<void> RaftNode::loop() {
  if (cfg_.peers.size() > 1) {
    counters_->hosted.fetch_add(1);
    counted_as_multi_member_ = true;
  }
  Instant now = env_->now();
  next_heartbeat_ = now;  // first tick due at once
  election_deadline_ = now + Millis(election_timeout());
  if (is_single_member()) co_await become_leader();
  publish_status();

  enum class Arm { Mailbox, Election, Heartbeat, ApplyContinuation };
  bool apply_cut = false;
  uint64_t passes = 0;
  const auto heartbeat = Millis(std::max<uint64_t>(1, cfg_.heartbeat_interval_ms));
  for (;;) {
    // Cooperative budget: give the executor a turn now and then.
    if (++passes % 32 == 0) co_await yield_now(*env_);
    bool rearm = false;
    Arm arm;
    std::optional<RaftMessage> m;
    for (;;) {
      if ((m = mailbox_->try_pop())) {
        arm = Arm::Mailbox;
        break;
      }
      now = env_->now();
      if (now >= election_deadline_) {
        arm = Arm::Election;
        break;
      }
      if (now >= next_heartbeat_) {
        arm = Arm::Heartbeat;
        next_heartbeat_ += heartbeat;
        if (next_heartbeat_ <= now) next_heartbeat_ = now + heartbeat;
        break;
      }
      if (apply_cut) {
        arm = Arm::ApplyContinuation;
        break;
      }
      arm_timer(std::min(election_deadline_, next_heartbeat_));
      co_await waker_->wait();
    }

    switch (arm) {
      case Arm::Mailbox: {
        if (std::holds_alternative<msg::Shutdown>(*m)) {
          spdlog::info("[raft {}] shutdown requested; stopping event loop", shard_);
          co_return;
        }
        if (std::holds_alternative<msg::AppendEntries>(*m) && role_ != Role::Leader && !state_diverged_ &&
            !is_single_member()) {
          // Requests queued behind this one from the same leader share its WAL write.
          std::optional<RaftMessage> held;
          rearm = co_await follower_append_drain(std::move(std::get<msg::AppendEntries>(*m)), &held);
          if (held) {
            if (std::holds_alternative<msg::Shutdown>(*held)) {
              spdlog::info("[raft {}] shutdown requested; stopping event loop", shard_);
              co_return;
            }
            rearm = (co_await step(std::move(*held))) || rearm;
          }
          break;
        }
        if (std::holds_alternative<msg::Propose>(*m) && role_ == Role::Leader && !is_single_member()) {
          // Proposals queued behind this one share its WAL write (group commit).
          std::optional<RaftMessage> held;
          co_await leader_propose_drain(std::move(std::get<msg::Propose>(*m)), &held);
          if (held) {
            if (std::holds_alternative<msg::Shutdown>(*held)) {
              spdlog::info("[raft {}] shutdown requested; stopping event loop", shard_);
              co_return;
            }
            rearm = co_await step(std::move(*held));
          }
          break;
        }
        rearm = co_await step(std::move(*m));
        if (is_single_member() && role_ == Role::Leader) {
          std::optional<RaftMessage> held;
          co_await single_member_drain(&held);
          if (held) {
            if (std::holds_alternative<msg::Shutdown>(*held)) {
              spdlog::info("[raft {}] shutdown requested; stopping event loop", shard_);
              co_return;
            }
            rearm = (co_await step(std::move(*held))) || rearm;
          }
        }
        break;
      }
      case Arm::Election:
        if (role_ != Role::Leader) co_await on_election_timeout();
        rearm = true;
        break;
      case Arm::Heartbeat:
        if (role_ == Role::Leader) {
          co_await check_quorum();
          if (role_ == Role::Leader) {
            co_await replicate_round();
            warn_commit_stall();
          }
        }
        break;
      case Arm::ApplyContinuation:
        break;
    }

    if (rearm) election_deadline_ = env_->now() + Millis(election_timeout());
    maybe_advance_commit();
    maybe_end_replay_gap();
    bool held = applies_held_ || (apply_retry_at_ && env_->now() < *apply_retry_at_);
    if (!held) {
      co_await apply_pass(&apply_cut);
    } else {
      apply_cut = false;
    }
    publish_status();
  }
}

Task<void> RaftNode::apply_pass(bool* apply_cut) {
  *apply_cut = false;
  uint64_t limit = tun_.apply_burst_entries;
  uint64_t applied_in_burst = 0;
  while (last_applied_ < commit_index_) {
    if (limit != 0 && applied_in_burst >= limit) {
      *apply_cut = true;
      break;
    }
    uint64_t idx = last_applied_ + 1;
    const LogEntry* e = log_.at(idx);
    if (!e) break;
    uint64_t term = e->term;
    std::string data = e->data;
    std::shared_ptr<const std::string> copy;
    if (!data.empty() && cells_->committed->receiver_count() > 0) copy = std::make_shared<const std::string>(data);
    Result<ApplyOutcome> res = ApplyOutcome{};
    if (!data.empty()) {
      auto sm = sm_;
      std::string payload = data;
      res = co_await CallbackAwaiter<Result<ApplyOutcome>>(
          *env_, [sm, idx, term, payload](std::function<void(Result<ApplyOutcome>)> cb) {
            sm->apply(idx, term, payload, std::move(cb));
          });
    }
    if (!res.ok()) {
      if (apply_attempts_ < std::numeric_limits<uint32_t>::max()) ++apply_attempts_;
      uint64_t delay_ms = std::min<uint64_t>(100ull << std::min<uint32_t>(apply_attempts_, 6), 5000);
      apply_retry_at_ = env_->now() + Millis(delay_ms);
      auto lvl = (apply_attempts_ == 1 || apply_attempts_ % 50 == 0) ? spdlog::level::err : spdlog::level::debug;
      spdlog::log(lvl,
                  "[raft {}] apply of committed entry index={} failed (attempt {}): {} — not advancing last_applied "
                  "(stays {}); retrying in {}ms. Proposing client (if any) left pending for retry.",
                  shard_, idx, apply_attempts_, std::string(res.status().message()), last_applied_, delay_ms);
      break;
    }
    apply_attempts_ = 0;
    apply_retry_at_.reset();
    if (auto it = pending_replies_.find(idx); it != pending_replies_.end()) {
      auto reply = std::move(it->second);
      pending_replies_.erase(it);
      reply.send(std::move(*res));
    }
    last_applied_ = idx;
    cells_->applied_index.store(idx);
    if (observer_) observer_->on_apply(node_id_, idx, term, data);
    if (copy) cells_->committed->send(CommittedEntry{copy, idx, term});
    ++applied_in_burst;
  }
  persist_commit_index();
  metrics_->set_commit_index(node_id_, commit_index_);
  metrics_->set_last_applied(node_id_, last_applied_);
}

Task<void> RaftNode::single_member_drain(std::optional<RaftMessage>* held) {
  std::vector<LogEntry> batch;
  size_t accepted = 0;
  while (accepted < 256) {
    auto m = mailbox_->try_pop();
    if (!m) break;
    if (!std::holds_alternative<msg::Propose>(*m)) {
      *held = std::move(m);
      break;
    }
    auto& p = std::get<msg::Propose>(*m);
    auto refuse = [&](Status s) {
      metrics_->proposal(node_id_, false);
      p.reply.send(std::move(s));
    };
    if (wal_ && wal_->writer_dead()) {
      refuse(absl::InternalError(fmt::format(
          "WAL_WRITER_DEAD: raft shard {} WAL writer dead, restart required (do not retry — restart the data node)",
          shard_)));
      continue;
    }
    if (auto r = check_log_high_watermark()) {
      refuse(absl::ResourceExhaustedError(*r));
      continue;
    }
    if (sm_) {
      if (auto r = sm_->check_backpressure()) {
        refuse(absl::ResourceExhaustedError(*r));
        continue;
      }
    }
    std::string copy = p.payload;
    auto [ok, idx] = log_.append(current_term_, std::move(p.payload));
    if (!ok) {
      refuse(absl::OutOfRangeError(
          fmt::format("RAFT_LOG_INDEX_EXHAUSTED: raft shard {} log index space is exhausted/poisoned; refusing "
                      "append to avoid corrupting the index sequence",
                      shard_)));
      continue;
    }
    batch.push_back(LogEntry{std::move(copy), current_term_, idx});
    pending_replies_.erase(idx);
    pending_replies_.emplace(idx, std::move(p.reply));
    metrics_->proposal(node_id_, true);
    ++accepted;
  }
  if (batch.empty()) co_return;
  uint64_t first = batch.front().index;
  uint64_t last = batch.back().index;
  Status st = co_await persist_entries(std::move(batch));
  if (st.ok()) {
    commit_index_ = std::max(commit_index_, last);
    if (observer_) observer_->on_commit(node_id_, commit_index_);
    co_return;
  }
  log_.truncate_after(first - 1);
  for (uint64_t i = first; i <= last; ++i) {
    auto it = pending_replies_.find(i);
    if (it == pending_replies_.end()) continue;
    auto reply = std::move(it->second);
    pending_replies_.erase(it);
    metrics_->proposal(node_id_, false);
    reply.send(absl::UnavailableError(fmt::format(
        "WAL_PERSIST_FAILED: raft shard {} could not durably persist proposal (retry with backoff): {}", shard_,
        std::string(st.message()))));
  }
}

// ---------------------------------------------------------------------------
// Message step.
Task<bool> RaftNode::step(RaftMessage m) {
  if (auto* ae = std::get_if<msg::AppendEntries>(&m)) {
    AppendResult r = co_await handle_append_entries(std::move(ae->req));
    ae->reply.send(r.resp);
    co_return r.leader_recognised;
  }
  if (auto* rv = std::get_if<msg::RequestVote>(&m)) {
    // Only a real vote holds back this node's own election; a pre-vote grant changes nothing here.
    bool pre = rv->req.pre_vote;
    RequestVoteResponse r = co_await handle_request_vote(std::move(rv->req));
    rv->reply.send(r);
    co_return r.vote_granted && !pre;
  }
  if (auto* is = std::get_if<msg::InstallSnapshot>(&m)) {
    // Snapshot install is not available in this build: answer with our term,
    // not installed. A higher term still moves this node on.
    if (is->req.term > current_term_ && is_member(is->req.leader_id)) {
      (void)co_await step_down(is->req.term, std::nullopt);
    }
    is->reply.send(InstallSnapshotResponse{current_term_, false});
    co_return false;
  }
  if (auto* r = std::get_if<msg::AppendEntriesReply>(&m)) {
    co_await on_append_reply(*r);
    co_return false;
  }
  if (auto* r = std::get_if<msg::InstallSnapshotReply>(&m)) {
    if (r->term > current_term_) {
      (void)co_await step_down(r->term, std::nullopt);
    } else if (r->term == current_term_ && role_ == Role::Leader) {
      record_peer_contact(r->peer);
      if (r->installed) {
        if (match_index_[r->peer] < r->index) match_index_[r->peer] = r->index;
        uint64_t cur = next_index_.count(r->peer) ? next_index_[r->peer] : 1;
        next_index_[r->peer] = std::max(cur, r->index + 1);
      }
    }
    co_return false;
  }
  if (auto* r = std::get_if<msg::PeerTerm>(&m)) {
    co_await on_peer_term(r->peer, r->term);
    co_return false;
  }
  if (auto* r = std::get_if<msg::VoteReply>(&m)) {
    co_await on_vote_reply(*r);
    co_return false;
  }
  if (std::holds_alternative<msg::Campaign>(m)) {
    // Campaign immediately, but only when no leader is known.
    bool leader_known = leader_id_.has_value() && *leader_id_ != node_id_;
    if (role_ != Role::Leader && !is_single_member() && !state_suspect_ && !state_diverged_ && !leader_known &&
        !is_learner(node_id_)) {
      co_await start_campaign();
    }
    co_return true;
  }
  if (std::holds_alternative<msg::CampaignHint>(m)) {
    if (role_ == Role::Follower && (!leader_id_ || *leader_id_ == node_id_) && !is_single_member() &&
        !state_suspect_ && !state_diverged_) {
      co_await on_election_timeout();
      co_return true;
    }
    co_return false;
  }
  if (auto* t = std::get_if<msg::TransferLeadership>(&m)) {
    t->reply.send(absl::UnimplementedError(
        fmt::format("raft shard {}: leadership transfer is not available on this node", shard_)));
    co_return false;
  }
  if (auto* t = std::get_if<msg::TimeoutNow>(&m)) {
    if (!is_member(t->leader_id)) {
      spdlog::warn("[raft {}] refusing TimeoutNow from {}: not a member of this group", shard_, t->leader_id);
      t->reply.send(TimeoutNowResponse{current_term_, false});
      co_return false;
    }
    if (t->term < current_term_) {
      t->reply.send(TimeoutNowResponse{current_term_, false});
      co_return false;
    }
    if (t->term > current_term_) (void)co_await step_down(t->term, std::nullopt);
    if (role_ == Role::Leader || is_learner(node_id_)) {
      t->reply.send(TimeoutNowResponse{current_term_, false});
      co_return false;
    }
    if (state_suspect_ || state_diverged_) {
      spdlog::warn(
          "[raft {}] refusing TimeoutNow from leader {}: state {} — a quarantined replica must not be transferred "
          "leadership",
          shard_, t->leader_id, state_diverged_ ? "DIVERGED" : "suspect");
      t->reply.send(TimeoutNowResponse{current_term_, false});
      co_return false;
    }
    spdlog::info("[raft {}] TimeoutNow from leader {} (term {}) — starting transfer election", shard_, t->leader_id,
                 t->term);
    prevote_term_.reset();
    co_await start_campaign();
    t->reply.send(TimeoutNowResponse{current_term_, true});
    co_return true;
  }
  if (auto* p = std::get_if<msg::Propose>(&m)) {
    co_await handle_propose(std::move(*p));
    co_return false;
  }
  if (auto* rc = std::get_if<msg::ReadCommitted>(&m)) {
    rc->reply.send(committed_entries(rc->from_index, rc->max_count));
    co_return false;
  }
  co_return false;
}

// ---------------------------------------------------------------------------
// Proposals.
Task<void> RaftNode::handle_propose(msg::Propose p) {
  std::vector<msg::Propose> one;
  one.push_back(std::move(p));
  co_await handle_proposals(std::move(one));
}

// Takes the proposal at hand and those queued right behind it in the mailbox
// (at most 256 in all); the first message of another kind stops the drain and
// is handed back in `held`, to be stepped next in mailbox order.
Task<void> RaftNode::leader_propose_drain(msg::Propose first, std::optional<RaftMessage>* held) {
  std::vector<msg::Propose> batch;
  batch.push_back(std::move(first));
  while (batch.size() < 256) {
    auto m = mailbox_->try_pop();
    if (!m) break;
    if (!std::holds_alternative<msg::Propose>(*m)) {
      *held = std::move(m);
      break;
    }
    batch.push_back(std::move(std::get<msg::Propose>(*m)));
  }
  co_await handle_proposals(std::move(batch));
}

// Proposals in mailbox order. Each one passes the admission checks and is
// appended to the log on its own; the appended entries then go to the WAL in
// one write, so they become durable together and in index order, and none is
// accepted before all of them are durable.
Task<void> RaftNode::handle_proposals(std::vector<msg::Propose> batch) {
  std::vector<std::pair<uint64_t, ReplySender<ProposeResult>>> admitted;
  std::vector<LogEntry> to_persist;
  for (auto& p : batch) {
    if (applies_held_) {
      p.reply.send(absl::UnavailableError(fmt::format(
          "leader of shard {} is reconciling its state after an unclean restart — retry shortly", shard_)));
      continue;
    }
    if (role_ != Role::Leader) {
      if (leader_id_ && *leader_id_ == node_id_) {
        spdlog::error(
            "[raft {}] INVARIANT VIOLATION: role={} but leader_id points at this node (term {}) — clearing stale "
            "leader_id",
            shard_, role_name(role_), current_term_);
        update_leader(std::nullopt);
      }
      std::string hint = "unknown";
      if (leader_id_) {
        if (auto a = transport_ ? transport_->peer_addr(*leader_id_) : std::nullopt; a && !a->empty()) hint = *a;
      }
      metrics_->proposal(node_id_, false);
      p.reply.send(absl::UnavailableError(fmt::format("not leader, hint: {} (shard={} term={} role={} leader_id={})",
                                                      hint, shard_, current_term_, role_name(role_),
                                                      debug_opt(leader_id_))));
      continue;
    }
    if (wal_ && wal_->writer_dead()) {
      metrics_->proposal(node_id_, false);
      p.reply.send(absl::InternalError(fmt::format(
          "WAL_WRITER_DEAD: raft shard {} WAL writer dead, restart required (do not retry — restart the data node)",
          shard_)));
      continue;
    }
    std::optional<std::string> refusal = check_disk_floor();
    if (!refusal) refusal = check_log_high_watermark();
    if (!refusal && sm_) refusal = sm_->check_backpressure();
    if (refusal) {
      metrics_->proposal(node_id_, false);
      p.reply.send(absl::ResourceExhaustedError(*refusal));
      continue;
    }
    std::string copy = p.payload;
    auto [ok, idx] = log_.append(current_term_, std::move(p.payload));
    if (!ok) {
      metrics_->proposal(node_id_, false);
      p.reply.send(absl::OutOfRangeError(
          fmt::format("RAFT_LOG_INDEX_EXHAUSTED: raft shard {} log index space is exhausted/poisoned; refusing "
                      "append to avoid corrupting the index sequence",
                      shard_)));
      continue;
    }
    to_persist.push_back(LogEntry{std::move(copy), current_term_, idx});
    admitted.emplace_back(idx, std::move(p.reply));
  }
  if (admitted.empty()) co_return;
  uint64_t term = current_term_;
  uint64_t first = admitted.front().first;
  uint64_t last = admitted.back().first;
  Status st = co_await persist_entries(std::move(to_persist));
  if (!st.ok()) {
    log_.truncate_after(first - 1);
    for (auto& [idx, reply] : admitted) {
      metrics_->proposal(node_id_, false);
      reply.send(absl::UnavailableError(fmt::format(
          "WAL_PERSIST_FAILED: raft shard {} could not durably persist proposal (retry with backoff): {}", shard_,
          std::string(st.message()))));
    }
    co_return;
  }
  // The node may have stepped down while it waited for the WAL; the entries
  // stay in the log, the new leader decides whether they commit.
  if (role_ != Role::Leader || current_term_ != term) {
    for (auto& [idx, reply] : admitted) reply.send(unknown_outcome(kLeadershipLost));
    co_return;
  }
  for (auto& [idx, reply] : admitted) {
    pending_replies_.erase(idx);
    pending_replies_.emplace(idx, std::move(reply));
    metrics_->proposal(node_id_, true);
  }
  if (is_single_member()) {
    commit_index_ = std::max(commit_index_, last);
    if (observer_) observer_->on_commit(node_id_, commit_index_);
  } else {
    co_await replicate_round(Send::NewEntries);
  }
}

// ---------------------------------------------------------------------------
// Persistence.
Task<Status> RaftNode::await_durable(uint64_t seq) {
  auto wal = wal_;
  co_return co_await CallbackAwaiter<Status>(
      *env_, [wal, seq](std::function<void(Status)> cb) { wal->notify_durable(seq, std::move(cb)); });
}

Task<Status> RaftNode::persist_entries(std::vector<LogEntry> entries, const char* label) {
  if (!wal_ || entries.empty()) co_return absl::OkStatus();
  auto seq = wal_->append_entries(shard_, entries);
  if (!seq.ok()) co_return report_wal_error(label, seq.status());
  wal_->submit();
  if (testing_.ack_before_durable) co_return absl::OkStatus();
  Status st = co_await await_durable(*seq);
  if (!st.ok()) co_return report_wal_error(label, st);
  wal_->maybe_rotate();
  co_return absl::OkStatus();
}

Task<Status> RaftNode::persist_hard_state() {
  if (!wal_) co_return absl::OkStatus();
  auto seq = wal_->append_hard_state(shard_, HardState{current_term_, voted_for_});
  if (!seq.ok()) co_return report_wal_error("persist hard state", seq.status());
  wal_->submit();
  Status st = co_await await_durable(*seq);
  if (!st.ok()) co_return report_wal_error("persist hard state", st);
  wal_->maybe_rotate();
  co_return absl::OkStatus();
}

void RaftNode::persist_commit_index() {
  if (persisted_commit_index_ >= commit_index_) return;
  if (!wal_) {
    persisted_commit_index_ = commit_index_;
    return;
  }
  Status st = wal_->append_commit_record(shard_, commit_index_);
  if (st.ok()) {
    persisted_commit_index_ = commit_index_;
  } else {
    spdlog::error("[raft] persist_commit_index failed: {}", std::string(st.message()));
  }
}

Status RaftNode::report_wal_error(const char* label, Status st) {
  if (st.ok()) return st;
  if (st.code() == absl::StatusCode::kDataLoss) {
    spdlog::critical("raft WAL: unrecoverable corruption while {}: {}", label, std::string(st.message()));
    std::abort();
  }
  if (wal_ && wal_->writer_dead()) {
    spdlog::error("[raft {}] WAL writer dead, restart required: {} failed: {}", node_id_, label, std::string(st.message()));
  } else {
    spdlog::error("[raft {}] WAL {} failed (recoverable, writer self-healing): {}", node_id_, label, std::string(st.message()));
  }
  return st;
}

std::optional<std::string> RaftNode::check_disk_floor() {
  uint64_t floor = env_u64("CORVANE_DISK_MIN_FREE_BYTES", 2147483648ull);
  if (!cfg_.wal_path) return std::nullopt;
  auto free = disk_free_bytes(*cfg_.wal_path);
  if (!free) return std::nullopt;
  if (*free >= floor) return std::nullopt;
  return fmt::format(
      "WRITE_BACKPRESSURE: raft shard {} WAL filesystem has {}MiB free, below the {}MiB floor "
      "(CORVANE_DISK_MIN_FREE_BYTES) — refusing the write while it can still be refused cleanly; free disk space then "
      "retry with backoff",
      shard_, *free >> 20, floor >> 20);
}

std::optional<std::string> RaftNode::check_log_high_watermark() {
  if (cfg_.max_log_bytes == 0 || log_.byte_total() <= cfg_.max_log_bytes) return std::nullopt;
  return fmt::format(
      "WRITE_BACKPRESSURE: raft shard {} unflushed log {}MiB exceeds high-watermark {}MiB (flush behind the write "
      "rate; retry with backoff)",
      shard_, log_.byte_total() >> 20, cfg_.max_log_bytes >> 20);
}

// ---------------------------------------------------------------------------
// Replication (leader side).
Task<void> RaftNode::replicate_round(Send why) {
  for (uint64_t peer : other_peer_ids()) replicate_to_peer(peer, why);
  co_return;
}

// Replication is pipelined: entries already in flight to a peer are not sent
// again on every round, only what follows them, with at most
// kMaxInFlightEntries entries past the peer's next index. They are sent again
// from the next index when the peer refuses a request, or when a heartbeat
// tick finds the peer without progress for a whole heartbeat interval
// (a request or its answer was lost).
void RaftNode::replicate_to_peer(uint64_t peer, Send why) {
  constexpr uint64_t kMaxInFlightEntries = 1024;
  uint64_t next = next_index_.count(peer) ? next_index_[peer] : 1;
  if (next == 0) next = 1;
  if (log_.snapshot_index() > 0 && next <= log_.snapshot_index()) {
    // The peer needs entries this log no longer holds; a snapshot transfer
    // would serve it. Keep the term probe going so that terms still meet.
    spdlog::debug("[raft {}] peer {} needs a snapshot (next_index={} <= base {})", shard_, peer, next,
                  log_.snapshot_index());
    if (why == Send::NewEntries) return;
    send_term_probe(peer);
    return;
  }
  Flow& f = flow_[peer];
  Instant now = env_->now();
  bool in_flight = f.sent_to >= next;
  bool stalled = in_flight && now - f.progress_at >= Millis(std::max<uint64_t>(1, cfg_.heartbeat_interval_ms));
  if (why == Send::Resend || (why == Send::Tick && stalled)) in_flight = false;
  if (!in_flight) {
    f.sent_to = next - 1;
    f.progress_at = now;
  }
  uint64_t last = log_.last_index();
  uint64_t from = std::min(std::max(next, f.sent_to + 1), last + 1);
  bool sent = false;
  while (from <= last && from - next < kMaxInFlightEntries) {
    f.sent_to = send_append_entries(peer, from);
    from = f.sent_to + 1;
    sent = true;
    // After a refusal one request probes the peer's log; the pipeline fills
    // again from its answer. (Each refusal of a full window answered by a full
    // window would multiply the requests in flight.)
    if (why == Send::Resend) break;
  }
  // Nothing new to send: a tick still carries a heartbeat (with the commit
  // index) from the acknowledged point, which leaves in-flight entries alone.
  if (!sent && why != Send::NewEntries) send_append_entries(peer, in_flight ? next : from);
}

// Sends one request with the entries from `from` (none when `from` is past
// the log end) and returns the index of the last entry sent (from - 1 when none).
uint64_t RaftNode::send_append_entries(uint64_t peer, uint64_t from) {
  uint64_t next = std::max<uint64_t>(from, 1);
  AppendEntriesRequest req;
  req.term = current_term_;
  req.leader_id = node_id_;
  req.prev_log_index = next - 1;
  req.prev_log_term = log_.term_at(next - 1).value_or(0);
  req.leader_commit = commit_index_;
  req.shard_id = shard_;
  req.entries = take_append_batch(log_, next, 128, std::max<uint64_t>(1, tun_.max_message_bytes / 2), shard_);
  uint64_t last = req.entries.empty() ? req.prev_log_index : req.entries.back().index;
  metrics_->append_entries_sent(node_id_);  // one per RPC
  auto mb = mailbox_;
  transport_->append_entries(peer, std::move(req), [mb, peer, last](Result<AppendEntriesResponse> r) {
    if (!r.ok()) {
      spdlog::debug("[raft] append_entries to peer {} failed: {}", peer, std::string(r.status().message()));
      return;
    }
    mb->push(msg::AppendEntriesReply{peer, r->term, r->success ? last : 0, r->conflict_term, r->conflict_index,
                                     r->success});
  });
  return last;
}

void RaftNode::send_term_probe(uint64_t peer) {
  AppendEntriesRequest req;
  req.term = current_term_;
  req.leader_id = node_id_;
  req.prev_log_index = log_.last_index();
  req.prev_log_term = log_.last_term();
  req.leader_commit = commit_index_;
  req.shard_id = shard_;
  metrics_->append_entries_sent(node_id_);
  auto mb = mailbox_;
  transport_->append_entries(peer, std::move(req), [mb, peer](Result<AppendEntriesResponse> r) {
    if (r.ok()) mb->push(msg::PeerTerm{peer, r->term});
  });
}

Task<void> RaftNode::on_append_reply(msg::AppendEntriesReply r) {
  if (r.term > current_term_) {
    (void)co_await step_down(r.term, std::nullopt);
    co_return;
  }
  if (r.term < current_term_ || role_ != Role::Leader) co_return;
  record_peer_contact(r.peer);
  if (r.success) {
    if (match_index_[r.peer] < r.match_index) {
      match_index_[r.peer] = r.match_index;
      flow_[r.peer].progress_at = env_->now();
    }
    uint64_t cur = next_index_.count(r.peer) ? next_index_[r.peer] : 1;
    next_index_[r.peer] = std::max(cur, r.match_index + 1);
    // Keep the pipeline full while the log holds entries not yet sent.
    if (flow_[r.peer].sent_to < log_.last_index()) replicate_to_peer(r.peer, Send::NewEntries);
    co_return;
  }
  uint64_t next;
  if (r.conflict_index != 0) {
    next = r.conflict_index;
  } else {
    uint64_t cur = next_index_.count(r.peer) ? next_index_[r.peer] : 1;
    next = cur > 0 ? cur - 1 : 0;
  }
  next = std::max<uint64_t>(next, 1);
  next_index_[r.peer] = next;
  replicate_to_peer(r.peer, Send::Resend);
}

// ---------------------------------------------------------------------------
// AppendEntries on the follower.
Task<RaftNode::AppendResult> RaftNode::handle_append_entries(AppendEntriesRequest req, DeferredAppend* defer) {
  AppendResult out;
  if (!is_member(req.leader_id) || req.leader_id == node_id_) {
    spdlog::warn("[raft {}] refusing AppendEntries from {}: not a member of this group", shard_, req.leader_id);
    out.resp = AppendEntriesResponse{current_term_, false, 0, 0};
    co_return out;
  }
  if (req.term > current_term_) {
    auto old_term = current_term_;
    auto old_vote = voted_for_;
    auto old_leader = leader_id_;
    auto old_role = role_;
    Status st = co_await step_down(req.term, req.leader_id);
    if (!st.ok()) {
      current_term_ = old_term;
      voted_for_ = old_vote;
      leader_id_ = old_leader;
      role_ = old_role;
      spdlog::warn(
          "[raft {}] HardState persist failed during step_down, replying success=false so leader retries (no entries "
          "persisted at unpersisted term): {}",
          node_id_, std::string(st.message()));
      out.resp = AppendEntriesResponse{current_term_, false, 0, 0};
      out.leader_recognised = true;
      co_return out;
    }
  }
  if (req.term < current_term_) {
    out.resp = AppendEntriesResponse{current_term_, false, 0, 0};
    co_return out;
  }
  if (role_ == Role::Candidate) (void)co_await step_down(req.term, req.leader_id);
  if (role_ == Role::Leader) {
    // Two leaders in one term cannot happen; refuse rather than follow.
    spdlog::error("[raft {}] INVARIANT VIOLATION: AppendEntries from {} for our own leader term {}", shard_,
                  req.leader_id, current_term_);
    out.resp = AppendEntriesResponse{current_term_, false, 0, 0};
    co_return out;
  }
  last_leader_contact_ = env_->now();
  update_leader(req.leader_id);
  out.leader_recognised = true;

  if (state_diverged_) {
    if (!(req.prev_log_index == 0 && !req.entries.empty())) {
      out.resp = AppendEntriesResponse{current_term_, false, 0, 1};
      co_return out;
    }
    spdlog::warn("[raft {}] divergence heal: leader {} offered its full log — resetting the local log and replaying "
                 "from index 1",
                 shard_, req.leader_id);
    log_.reset();
    commit_index_ = 0;
    last_applied_ = 0;
    cells_->applied_index.store(0);
    state_suspect_ = state_diverged_ = replay_gap_ = false;
    boot_hole_since_.reset();
    cells_->shared_quarantined.store(false);
    cells_->shared_diverged.store(false);
    cells_->shared_heal_only.store(false);
  }

  // Agreeing index: the local last index, or just below the first incoming
  // entry that is new or conflicts.
  uint64_t agreeing = log_.last_index();
  for (const auto& e : req.entries) {
    auto t = log_.term_at(e.index);
    if (!t || *t != e.term) {
      agreeing = std::min(agreeing, e.index - 1);
      break;
    }
  }
  std::vector<LogEntry> incoming;
  incoming.reserve(req.entries.size());
  for (auto& e : req.entries) incoming.push_back(LogEntry{std::move(e.data), e.term, e.index});
  // Only what the log did not already hold goes to the WAL: a replayed entry at or below the
  // WAL's last index rewrites the log from there, so re-logging a held entry would cut
  // acknowledged entries after it.
  std::vector<LogEntry> to_persist;
  for (const auto& e : incoming)
    if (e.index > agreeing || testing_.repersist_held_entries) to_persist.push_back(e);
  uint64_t last_new = incoming.empty() ? req.prev_log_index : incoming.back().index;
  bool matched = log_.try_append(req.prev_log_index, req.prev_log_term, std::move(incoming));
  if (matched && defer) {
    defer->entries = std::move(to_persist);
    defer->commit_to = std::min(req.leader_commit, last_new);
    defer->agreeing = agreeing;
    defer->deferred = true;
    out.leader_recognised = true;
    co_return out;
  }
  if (matched) {
    Status st = co_await persist_entries(std::move(to_persist));
    if (st.ok()) {
      if (commit_index_ < req.leader_commit && commit_index_ < last_new) {
        commit_index_ = std::min(req.leader_commit, last_new);
        if (observer_) observer_->on_commit(node_id_, commit_index_);
      }
      cells_->leader_contact_unix_ms.store(static_cast<uint64_t>(env_->wall_unix_ms()));
      out.resp = AppendEntriesResponse{current_term_, true, 0, 0};
      co_return out;
    }
    uint64_t keep = std::max({agreeing, commit_index_, last_applied_});
    if (keep >= log_.snapshot_index() && keep < log_.last_index()) log_.truncate_after(keep);
    spdlog::warn("[raft {}] follower WAL persist failed, replying success=false so leader retries: {}", node_id_,
                 std::string(st.message()));
    out.resp = AppendEntriesResponse{current_term_, false, 0, 0};
    co_return out;
  }
  uint64_t conflict_term = log_.term_at(req.prev_log_index).value_or(0);
  uint64_t conflict_index = req.prev_log_index;
  // A log that ends before prev_log_index asks for the entry after its end,
  // so that a far-behind follower is caught up in one round trip instead of
  // one index per round trip.
  if (req.prev_log_index > log_.last_index()) conflict_index = log_.last_index() + 1;
  uint64_t base = log_.snapshot_index();
  if (req.prev_log_index != 0 && (req.prev_log_index < base ||
                                  (req.prev_log_index == base && log_.snapshot_term() != req.prev_log_term))) {
    conflict_index = 1;
    Instant now = env_->now();
    if (!last_heal_warn_ || now - *last_heal_warn_ >= std::chrono::seconds(30)) {
      last_heal_warn_ = now;
      spdlog::warn(
          "[raft {}] rejecting AppendEntries from leader {}: prev={} is at/below our compacted snapshot_index={} on a "
          "different history (commit={}, last_index={}) — requesting snapshot heal (conflict_index=1; repeats "
          "suppressed for 30s — continued rejects while the leader's transfer is pending are expected)",
          shard_, req.leader_id, req.prev_log_index, base, commit_index_, log_.last_index());
    }
  }
  out.resp = AppendEntriesResponse{current_term_, false, conflict_term, conflict_index};
  co_return out;
}

// Group commit on a follower: the request at hand is handled as usual, then
// the AppendEntries requests queued right behind it that come from the same
// leader in the same term are matched against the log one by one and their
// entries written to the WAL together. None of them is answered, and the
// commit index does not move, before that write is durable; if it fails, the
// log is cut back as for a single request and all of them are refused.
Task<bool> RaftNode::follower_append_drain(msg::AppendEntries first, std::optional<RaftMessage>* held) {
  constexpr size_t kMaxDrain = 32;
  const uint64_t term = first.req.term;
  const uint64_t leader = first.req.leader_id;
  auto next_same_leader = [&]() -> std::optional<msg::AppendEntries> {
    auto m = mailbox_->try_pop();
    if (!m) return std::nullopt;
    auto* ae = std::get_if<msg::AppendEntries>(&*m);
    if (!ae || ae->req.term != term || ae->req.leader_id != leader) {
      *held = std::move(m);
      return std::nullopt;
    }
    return std::move(*ae);
  };
  // The first request on its own when nothing like it is queued.
  std::optional<msg::AppendEntries> second = next_same_leader();
  if (!second) {
    AppendResult r = co_await handle_append_entries(std::move(first.req));
    first.reply.send(r.resp);
    co_return r.leader_recognised;
  }
  std::vector<msg::AppendEntries> batch;
  batch.push_back(std::move(first));
  batch.push_back(std::move(*second));
  while (batch.size() < kMaxDrain && !*held) {
    auto more = next_same_leader();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  bool recognised = false;
  std::vector<std::optional<DeferredAppend>> pending;  // per request; empty when already answered
  std::vector<LogEntry> to_persist;
  std::optional<uint64_t> agreeing;
  for (auto& ae : batch) {
    // Stale or refused requests are answered at once; matched ones wait for the write.
    DeferredAppend d;
    AppendResult r = co_await handle_append_entries(std::move(ae.req), &d);
    recognised = recognised || r.leader_recognised;
    if (!d.deferred) {
      ae.reply.send(r.resp);
      pending.emplace_back(std::nullopt);
      continue;
    }
    if (!agreeing) agreeing = d.agreeing;
    for (auto& e : d.entries) to_persist.push_back(std::move(e));
    pending.emplace_back(std::move(d));
  }
  Status st = co_await persist_entries(std::move(to_persist));
  if (!st.ok() && agreeing) {
    uint64_t keep = std::max({*agreeing, commit_index_, last_applied_});
    if (keep >= log_.snapshot_index() && keep < log_.last_index()) log_.truncate_after(keep);
    spdlog::warn("[raft {}] follower WAL persist failed, replying success=false so leader retries: {}", node_id_,
                 std::string(st.message()));
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!pending[i]) continue;
    if (!st.ok() || current_term_ != term) {
      batch[i].reply.send(AppendEntriesResponse{current_term_, false, 0, 0});
      continue;
    }
    if (commit_index_ < pending[i]->commit_to) {
      commit_index_ = pending[i]->commit_to;
      if (observer_) observer_->on_commit(node_id_, commit_index_);
    }
    cells_->leader_contact_unix_ms.store(static_cast<uint64_t>(env_->wall_unix_ms()));
    batch[i].reply.send(AppendEntriesResponse{current_term_, true, 0, 0});
  }
  co_return recognised;
}

// ---------------------------------------------------------------------------
// Commit advancement.
void RaftNode::maybe_advance_commit() {
  if (role_ != Role::Leader) return;
  uint64_t v = voter_count();
  for (uint64_t c = log_.last_index(); c > commit_index_; --c) {
    auto t = log_.term_at(c);
    if (!t || *t != current_term_) continue;
    uint64_t acks = is_learner(node_id_) ? 0 : 1;
    for (const auto& [peer, m] : match_index_)
      if (m >= c && !is_learner(peer)) ++acks;
    if (acks > v / 2) {
      commit_index_ = c;
      if (observer_) observer_->on_commit(node_id_, c);
      return;
    }
  }
}

void RaftNode::warn_commit_stall() {
  uint64_t threshold = 15;
  if (const char* v = std::getenv("CORVANE_COMMIT_STALL_WARN_SECS")) {
    uint64_t x = 0;
    std::string_view s(v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && absl::SimpleAtoi(absl::string_view(s.data(), s.size()), &x))
      threshold = x;
  }
  if (threshold == 0) return;
  if (log_.last_index() <= commit_index_) {
    stall_commit_.reset();
    return;
  }
  Instant now = env_->now();
  if (!stall_commit_ || stall_commit_->first != commit_index_) {
    stall_commit_ = std::make_pair(commit_index_, now);
    return;
  }
  uint64_t stalled = ms_between(stall_commit_->second, now) / 1000;
  if (stalled < threshold) return;
  if (last_stall_warn_ && ms_between(*last_stall_warn_, now) / 1000 < threshold) return;
  last_stall_warn_ = now;
  std::string peers;
  for (uint64_t p : other_peer_ids()) {
    if (!peers.empty()) peers += ", ";
    std::string ack = "never";
    if (auto it = last_ack_.find(p); it != last_ack_.end()) ack = fmt::format("{}s", ms_between(it->second, now) / 1000);
    peers += fmt::format("peer{}(next={} match={} last_ack={}{})", p, next_index_.count(p) ? next_index_[p] : 0,
                         match_index_.count(p) ? match_index_[p] : 0, ack, is_learner(p) ? " learner" : "");
  }
  spdlog::warn("[raft {}] COMMIT STALLED {}s as leader term {}: commit={} last_index={} snapshot_index={} — {}", shard_,
               stalled, current_term_, commit_index_, log_.last_index(), log_.snapshot_index(), peers);
}

ReadCommittedAnswer RaftNode::committed_entries(uint64_t start, uint64_t max) {
  ReadCommittedAnswer a;
  a.snapshot_index = log_.snapshot_index();
  a.commit_index = commit_index_;
  a.last_applied = last_applied_;
  if (commit_index_ < start || max == 0) return a;
  uint64_t n = std::min(commit_index_ - start + 1, max);
  for (auto& e : log_.entries(start, n)) {
    if (!e.data.empty() && e.index <= commit_index_) a.entries.push_back(std::move(e));
  }
  return a;
}

// ---------------------------------------------------------------------------
// Role changes.
Task<void> RaftNode::become_leader() {
  role_ = Role::Leader;
  leader_id_ = node_id_;
  votes_granted_.clear();
  next_index_.clear();
  match_index_.clear();
  flow_.clear();
  for (uint64_t p : other_peer_ids()) {
    next_index_[p] = log_.last_index() + 1;
    match_index_[p] = 0;
  }
  cells_->is_leader.store(true);
  if (!counted_as_leader_ && cfg_.peers.size() > 1) {
    counted_as_leader_ = true;
    counters_->led.fetch_add(1);
  }
  set_leader_hint(node_id_);
  cells_->leadership->publish(node_id_);
  failed_campaigns_ = 0;
  missed_lease_windows_ = 0;
  voided_lease_checks_ = 0;
  heard_this_window_.clear();
  lease_deadline_ = env_->now() + Millis(lease_window_ms());
  if (observer_) observer_->on_become_leader(node_id_, current_term_);
  uint64_t term = current_term_;
  auto [ok, idx] = log_.append(term, "");
  if (ok) {
    std::vector<LogEntry> one{LogEntry{"", term, idx}};
    Status st = co_await persist_entries(std::move(one));
    if (st.ok()) {
      if (is_single_member() && role_ == Role::Leader && current_term_ == term) {
        commit_index_ = std::max(commit_index_, idx);
        if (observer_) observer_->on_commit(node_id_, commit_index_);
      }
    } else {
      spdlog::warn(
          "[raft {}] failed to persist election no-op entry index={} for term {}: {} — log rolled back, will retry "
          "next election",
          shard_, idx, term, std::string(st.message()));
      log_.truncate_after(idx - 1);
    }
  }
  spdlog::info("[raft {}] became leader for term {} (node {})", shard_, term, node_id_);
  metrics_->leader_change(node_id_);
  metrics_->set_is_leader(node_id_, true);
  metrics_->set_current_term(node_id_, term);
}

Task<Status> RaftNode::step_down(uint64_t term, std::optional<uint64_t> leader) {
  if (leader && *leader == node_id_) {
    spdlog::warn("[raft {}] step_down called with leader_id=self (term {}) — storing None", shard_, term);
    leader.reset();
  }
  spdlog::debug("[raft {}] step down to follower, new term {}", shard_, term);
  if (term > current_term_) voted_for_.reset();
  current_term_ = std::max(current_term_, term);
  role_ = Role::Follower;
  leader_id_ = leader;
  votes_granted_.clear();
  prevote_term_.reset();
  Status st = co_await persist_hard_state();
  cells_->is_leader.store(false);
  if (counted_as_leader_ && cfg_.peers.size() > 1) {
    counted_as_leader_ = false;
    counters_->led.fetch_sub(1);
  }
  set_leader_hint(leader);
  if (leader) failed_campaigns_ = 0;
  applies_held_ = false;
  cells_->shared_barrier.store(false);
  cells_->leadership->publish(std::nullopt);
  metrics_->set_is_leader(node_id_, false);
  metrics_->set_current_term(node_id_, current_term_);
  auto pending = std::move(pending_replies_);
  pending_replies_.clear();
  for (auto& [idx, reply] : pending) reply.send(unknown_outcome(kLeadershipLost));
  co_return st;
}

void RaftNode::update_leader(std::optional<uint64_t> leader) {
  if (leader && *leader == node_id_ && role_ != Role::Leader) {
    spdlog::warn("[raft {}] update_leader(self) while role={} — storing None", shard_, role_name(role_));
    leader.reset();
  }
  if (leader_id_ && leader && *leader_id_ == *leader) {
    // same leader
  } else if (!leader_id_ && !leader) {
    return;
  } else {
    leader_id_ = leader;
    set_leader_hint(leader);
  }
  if (leader && *leader != node_id_) failed_campaigns_ = 0;
}

// ---------------------------------------------------------------------------
// Elections.
uint64_t RaftNode::election_timeout() {
  uint64_t lo = cfg_.election_timeout_min_ms, hi = cfg_.election_timeout_max_ms;
  uint64_t spread = hi >= lo ? hi - lo : 0;
  uint64_t r = env_->random_u64();
  uint64_t t = lo + (spread == std::numeric_limits<uint64_t>::max() ? r : r % (spread + 1));
  if (tun_.lease_loadaware) {
    uint64_t w = spread == 0 ? 1 : spread;
    auto cls = load_class(counters_->led.load(), counters_->hosted.load(), cfg_.peers.size());
    uint64_t add = 0;
    if (cls == 1) add = w / 2;
    if (cls == 2) add = w;
    t = (t > std::numeric_limits<uint64_t>::max() - add) ? std::numeric_limits<uint64_t>::max() : t + add;
  }
  if (tun_.resilient_elections && failed_campaigns_ != 0) {
    uint32_t shift = std::min<uint32_t>(failed_campaigns_, 6);
    uint64_t cap = std::max<uint64_t>(hi, 30000);
    t = (t > (cap >> shift)) ? cap : std::min(cap, t << shift);
  }
  return t;
}

Task<void> RaftNode::on_election_timeout() {
  if (is_learner(node_id_)) {
    spdlog::debug("[raft {}] election timeout as LEARNER: not campaigning", shard_);
    co_return;
  }
  Instant now = env_->now();
  if (state_diverged_) {
    if (boot_hole_since_) {
      uint64_t base = env_u64("CORVANE_BOOT_HOLE_HOLDOFF_MS", 300000);
      uint64_t extra = std::min<uint64_t>(cfg_.boot_hole_entries, 600) * 100;
      uint64_t holdoff = base > std::numeric_limits<uint64_t>::max() - extra ? std::numeric_limits<uint64_t>::max()
                                                                             : base + extra;
      uint64_t elapsed = ms_between(*boot_hole_since_, now);
      // Last resort only: a replica with a hole stands only when no leader
      // has been heard from for a whole election window, i.e. when no healthy
      // replica managed to lead (it would have healed this one).
      bool leader_recently = last_leader_contact_ && ms_between(*last_leader_contact_, now) < lease_window_ms();
      if (elapsed >= holdoff && !leader_recently) {
        spdlog::error(
            "[raft {}] boot-hole hold-off expired after {}ms with no leader to heal from (all replicas hole-flagged?) "
            "— standing for election WITH a proven hole of {} entr(ies); least-loss replica wins by the "
            "gap-proportional delay",
            shard_, elapsed, cfg_.boot_hole_entries);
        state_diverged_ = false;
        cells_->shared_diverged.store(false);
        cells_->shared_heal_only.store(false);
        cells_->shared_quarantined.store(state_suspect_);
        boot_hole_since_.reset();
      }
    }
    if (state_diverged_) {
      spdlog::warn(
          "[raft {}] election timeout while state-DIVERGED: refusing candidacy until the leader re-installs this "
          "shard's state",
          shard_);
      co_return;
    }
  }
  if (replay_gap_) {
    // Never on this log alone while a leader is around: it may lack entries it acknowledged.
    uint64_t since = ms_between(started_at_, now);
    bool leader_recently = last_leader_contact_ && ms_between(*last_leader_contact_, now) < lease_window_ms();
    if (cfg_.suspect_holdoff_ms == 0 || since < cfg_.suspect_holdoff_ms || leader_recently) {
      spdlog::info("[raft {}] election timeout with an index gap in the replayed log: refusing candidacy ({}ms since "
                   "start)",
                   shard_, since);
      co_return;
    }
    spdlog::error(
        "[raft {}] replayed-log gap hold-off expired after {}ms with no leader heard for a lease window — may stand "
        "with a log that lost the entries after index {}",
        shard_, since, replay_gap_after_);
    replay_gap_ = false;
  }
  if (state_suspect_) {
    if (tun_.resilient_elections) {
      spdlog::info(
          "[raft {}] standing for election while state-suspect (elect-then-reconcile): verification deferred to the "
          "leadership reconcile barrier",
          shard_);
    } else {
      uint64_t since = ms_between(started_at_, now);
      if (cfg_.suspect_holdoff_ms != 0 && since >= cfg_.suspect_holdoff_ms) {
        spdlog::warn(
            "[raft {}] state-suspect hold-off expired after {}ms without a verification opportunity — standing for "
            "election UNVERIFIED",
            shard_, since);
        state_suspect_ = false;
        cells_->shared_quarantined.store(state_diverged_);
      } else {
        spdlog::info("[raft {}] election timeout while state-suspect: refusing candidacy (unverified for {}ms)", shard_,
                     since);
        co_return;
      }
    }
  }
  if (tun_.resilient_elections && failed_campaigns_ < std::numeric_limits<uint32_t>::max()) ++failed_campaigns_;
  if (cfg_.pre_vote_enabled && voter_count() > 1) {
    prevote_term_ = current_term_ + 1;
    prevote_grants_.clear();
    prevote_grants_.insert(node_id_);
    spdlog::info("[raft {}] pre-vote round for term {} (node {})", shard_, current_term_ + 1, node_id_);
    RequestVoteRequest req{current_term_ + 1, node_id_, log_.last_index(), log_.last_term(), shard_, true};
    for (uint64_t p : other_voter_ids()) send_vote_request(p, req);
    co_return;
  }
  prevote_term_.reset();
  co_await start_campaign();
}

Task<void> RaftNode::start_campaign() {
  prevote_term_.reset();
  spdlog::info("[raft {}] starting election for term {} (node {})", shard_, current_term_ + 1, node_id_);
  metrics_->election_started(node_id_);
  auto old_vote = voted_for_;
  auto old_leader = leader_id_;
  auto old_role = role_;
  auto old_term = current_term_;
  current_term_ += 1;
  role_ = Role::Candidate;
  voted_for_ = node_id_;
  leader_id_.reset();
  votes_granted_.clear();
  votes_granted_.insert(node_id_);
  Status st = co_await persist_hard_state();
  if (!st.ok()) {
    voted_for_ = old_vote;
    leader_id_ = old_leader;
    role_ = old_role;
    current_term_ = old_term;
    votes_granted_.clear();
    spdlog::warn("[raft {}] aborting election for term {}: WAL persist failed: {}", shard_, old_term + 1,
                 std::string(st.message()));
    co_return;
  }
  cells_->is_leader.store(false);
  if (counted_as_leader_ && cfg_.peers.size() > 1) {
    counted_as_leader_ = false;
    counters_->led.fetch_sub(1);
  }
  set_leader_hint(std::nullopt);
  RequestVoteRequest req{current_term_, node_id_, log_.last_index(), log_.last_term(), shard_, false};
  for (uint64_t p : other_voter_ids()) send_vote_request(p, req);
  if (voter_count() < 2) co_await become_leader();
}

void RaftNode::send_vote_request(uint64_t peer, RequestVoteRequest req) {
  auto mb = mailbox_;
  bool pre = req.pre_vote;
  transport_->request_vote(peer, req, [mb, peer, pre](Result<RequestVoteResponse> r) {
    if (!r.ok()) {
      if (pre) {
        spdlog::debug("[raft] pre-vote to peer {} failed: {}", peer, std::string(r.status().message()));
      } else {
        spdlog::debug("[raft] request_vote to peer {} failed: {}", peer, std::string(r.status().message()));
      }
      return;
    }
    mb->push(msg::VoteReply{peer, r->term, r->vote_granted, pre});
  });
}

Task<void> RaftNode::on_vote_reply(msg::VoteReply r) {
  if (r.pre_vote) {
    if (r.term > current_term_) {
      (void)co_await step_down(r.term, std::nullopt);
      prevote_term_.reset();
      co_return;
    }
    if (!(prevote_term_ && *prevote_term_ == current_term_ + 1 && role_ != Role::Leader && r.granted &&
          !is_learner(r.voter)))
      co_return;
    prevote_grants_.insert(r.voter);
    if (prevote_grants_.size() >= quorum()) {
      prevote_term_.reset();
      co_await start_campaign();
    }
    co_return;
  }
  if (r.term > current_term_) {
    (void)co_await step_down(r.term, std::nullopt);
    co_return;
  }
  if (!(r.term == current_term_ && role_ == Role::Candidate && r.granted && !is_learner(r.voter))) co_return;
  votes_granted_.insert(r.voter);
  if (votes_granted_.size() >= quorum()) {
    co_await become_leader();
    if (role_ == Role::Leader) co_await replicate_round();
  }
}

Task<RequestVoteResponse> RaftNode::handle_request_vote(RequestVoteRequest req) {
  if (!is_member(req.candidate_id) || req.candidate_id == node_id_) {
    spdlog::warn("[raft {}] refusing RequestVote from {}: not a member of this group", shard_, req.candidate_id);
    co_return RequestVoteResponse{current_term_, false};
  }
  // A replica whose replay found an index gap has lost entries it may have acknowledged. Its
  // vote could help elect a candidate that lacks them, so it grants none until a leader has
  // caught it up past the gap.
  if (replay_gap_) {
    spdlog::warn("[raft {}] declining {}vote for {}: log has a replay gap after index {} and is not caught up yet",
                 shard_, req.pre_vote ? "pre-" : "", req.candidate_id, replay_gap_after_);
    co_return RequestVoteResponse{current_term_, false};
  }
  if (req.pre_vote) {
    if (role_ == Role::Leader) co_return RequestVoteResponse{current_term_, false};
    if (leader_id_ && last_leader_contact_ &&
        ms_between(*last_leader_contact_, env_->now()) < cfg_.election_timeout_min_ms)
      co_return RequestVoteResponse{current_term_, false};
    if ((!log_is_up_to_date(req.last_log_term, req.last_log_index) && !testing_.skip_vote_log_check) ||
        req.term <= current_term_)
      co_return RequestVoteResponse{current_term_, false};
    // A diverged replica answers by the log rule like any other: it never
    // stands itself, but it must not keep a healthy replica from winning.
    co_return RequestVoteResponse{current_term_, true};
  }
  if (req.term > current_term_) (void)co_await step_down(req.term, std::nullopt);
  if (req.term < current_term_) co_return RequestVoteResponse{current_term_, false};
  bool free_vote = !voted_for_ || *voted_for_ == req.candidate_id || testing_.allow_double_vote;
  bool grant = (log_is_up_to_date(req.last_log_term, req.last_log_index) || testing_.skip_vote_log_check) && free_vote;
  if (!grant) co_return RequestVoteResponse{current_term_, false};
  auto old_vote = voted_for_;
  voted_for_ = req.candidate_id;
  Status st = co_await persist_hard_state();
  if (!st.ok()) {
    voted_for_ = old_vote;
    spdlog::warn("[raft {}] declining vote for {}: WAL persist failed: {}", shard_, req.candidate_id, std::string(st.message()));
    co_return RequestVoteResponse{current_term_, false};
  }
  co_return RequestVoteResponse{current_term_, true};
}

// ---------------------------------------------------------------------------
// Leader lease.
void RaftNode::record_peer_contact(uint64_t peer) {
  heard_this_window_.insert(peer);
  last_ack_[peer] = env_->now();
}

Task<void> RaftNode::on_peer_term(uint64_t peer, uint64_t term) {
  if (term > current_term_) {
    (void)co_await step_down(term, std::nullopt);
  } else if (term == current_term_ && role_ == Role::Leader) {
    record_peer_contact(peer);
  }
}

Task<void> RaftNode::check_quorum() {
  Instant now = env_->now();
  if (now < lease_deadline_) co_return;
  uint64_t w = lease_window_ms();
  uint64_t late = ms_between(lease_deadline_, now);
  // A check that comes much too late says more about this node's own loop
  // than about its peers; void it, but never more than twice in a row, so a
  // leader whose loop keeps stalling still gets judged.
  if (late > w / 2 && voided_lease_checks_ < 2) {
    ++voided_lease_checks_;
    spdlog::warn(
        "[raft {}] check_quorum: lease check arrived {}ms late — local event-loop stall, verdict void; re-arming the "
        "lease window (term {})",
        shard_, late, current_term_);
    missed_lease_windows_ = 0;
    heard_this_window_.clear();
    lease_deadline_ = now + Millis(w);
    co_return;
  }
  voided_lease_checks_ = 0;
  // Only voters count: a learner's answer proves nothing about a quorum.
  uint64_t heard = is_learner(node_id_) ? 0 : 1;
  for (uint64_t p : heard_this_window_)
    if (!is_learner(p) && p != node_id_) ++heard;
  uint64_t need = quorum();
  if (heard >= need) {
    missed_lease_windows_ = 0;
  } else {
    if (missed_lease_windows_ < std::numeric_limits<uint32_t>::max()) ++missed_lease_windows_;
    uint32_t allowed = lease_misses_to_step_down_;
    if (allowed > 1 && tun_.lease_loadaware &&
        load_class(counters_->led.load(), counters_->hosted.load(), cfg_.peers.size()) == 2) {
      spdlog::info("[raft {}] check_quorum: leading above fair share — overloaded, shedding on first missed window",
                   shard_);
      allowed = 1;
    }
    if (missed_lease_windows_ >= allowed) {
      spdlog::warn(
          "[raft {}] check_quorum: heard from {}/{} (need {}) within the lease window for term {} — stepping down ({} "
          "consecutive missed windows, lost quorum contact)",
          shard_, heard, cfg_.peers.size(), need, current_term_, missed_lease_windows_);
      missed_lease_windows_ = 0;
      (void)co_await step_down(current_term_, std::nullopt);
      co_return;
    }
    spdlog::warn(
        "[raft {}] check_quorum: heard from {}/{} (need {}) — missed lease window {}/{}, holding leadership (term {})",
        shard_, heard, cfg_.peers.size(), need, missed_lease_windows_, allowed, current_term_);
  }
  heard_this_window_.clear();
  lease_deadline_ = now + Millis(w);
}

// ===========================================================================
// Handle.
namespace {
template <class T>
Task<std::optional<T>> ask(const std::shared_ptr<Mailbox>& mb, std::shared_ptr<Env> env,
                           std::function<RaftMessage(ReplySender<T>)> make) {
  auto [tx, rx] = one_shot<T>();
  if (!mb || !mb->push(make(std::move(tx)))) co_return std::nullopt;
  co_return co_await rx.recv(std::move(env));
}
}  // namespace

Task<ProposeResult> RaftHandle::propose(std::string payload, std::shared_ptr<Env> env) const {
  auto mb = mailbox_;
  auto r = co_await ask<ProposeResult>(mb, std::move(env), [&payload](ReplySender<ProposeResult> tx) -> RaftMessage {
    return msg::Propose{std::move(payload), std::move(tx)};
  });
  if (!r) co_return unknown_outcome(kNodeClosed);
  co_return std::move(*r);
}

Task<ReadCommittedAnswer> RaftHandle::read_committed(uint64_t from, uint64_t max, std::shared_ptr<Env> env) const {
  auto r = co_await ask<ReadCommittedAnswer>(mailbox_, std::move(env),
                                             [from, max](ReplySender<ReadCommittedAnswer> tx) -> RaftMessage {
                                               return msg::ReadCommitted{from, max, std::move(tx)};
                                             });
  co_return r ? std::move(*r) : ReadCommittedAnswer{};
}

Task<Status> RaftHandle::transfer_leadership(uint64_t target, std::shared_ptr<Env> env) const {
  auto r = co_await ask<Status>(mailbox_, std::move(env), [target](ReplySender<Status> tx) -> RaftMessage {
    return msg::TransferLeadership{target, std::move(tx)};
  });
  co_return r ? *r : unknown_outcome(kNodeClosed);
}

Task<AppendEntriesResponse> RaftHandle::append_entries(AppendEntriesRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<AppendEntriesResponse>(mailbox_, std::move(env),
                                               [&req](ReplySender<AppendEntriesResponse> tx) -> RaftMessage {
                                                 return msg::AppendEntries{std::move(req), std::move(tx)};
                                               });
  co_return r.value_or(AppendEntriesResponse{});
}

Task<RequestVoteResponse> RaftHandle::request_vote(RequestVoteRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<RequestVoteResponse>(mailbox_, std::move(env),
                                             [&req](ReplySender<RequestVoteResponse> tx) -> RaftMessage {
                                               return msg::RequestVote{req, std::move(tx)};
                                             });
  co_return r.value_or(RequestVoteResponse{});
}

Task<InstallSnapshotResponse> RaftHandle::install_snapshot(InstallSnapshotRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<InstallSnapshotResponse>(mailbox_, std::move(env),
                                                 [&req](ReplySender<InstallSnapshotResponse> tx) -> RaftMessage {
                                                   return msg::InstallSnapshot{std::move(req), std::move(tx)};
                                                 });
  co_return r.value_or(InstallSnapshotResponse{});
}

Task<TimeoutNowResponse> RaftHandle::timeout_now(uint64_t term, uint64_t leader_id, std::shared_ptr<Env> env) const {
  auto r = co_await ask<TimeoutNowResponse>(mailbox_, std::move(env),
                                            [term, leader_id](ReplySender<TimeoutNowResponse> tx) -> RaftMessage {
                                              return msg::TimeoutNow{term, leader_id, std::move(tx)};
                                            });
  co_return r.value_or(TimeoutNowResponse{});
}

std::optional<uint64_t> RaftHandle::leader_hint() const {
  std::lock_guard<std::mutex> g(cells_->leader_hint_mu);
  return cells_->leader_hint;
}

std::optional<std::string> RaftHandle::leader_addr() const {
  auto id = leader_hint();
  if (!id || !transport_) return std::nullopt;
  auto a = transport_->peer_addr(*id);
  if (!a || a->empty()) return std::nullopt;
  return a;
}

NodeStatus RaftHandle::status() const {
  std::lock_guard<std::mutex> g(cells_->status_mu);
  return cells_->status;
}

// ===========================================================================
// Start.
namespace {
Task<void> start_and_run(std::unique_ptr<RaftNode> node, std::optional<uint64_t> reconcile_term) {
  if (reconcile_term) co_await node->reconcile_term_after_restore(*reconcile_term);
  co_await RaftNode::run(std::move(node));
}
}  // namespace

StartedNode start_raft_node_on_shared_wal(RaftConfig config, NodeDeps deps, std::shared_ptr<RaftWal> wal,
                                          std::optional<ReplayedShard> replayed) {
  auto cfg = std::make_shared<const RaftConfig>(std::move(config));
  if (cfg->wal_no_fsync) {
    spdlog::warn(
        "[raft {}] wal_no_fsync is set: Raft WAL writes are not flushed to stable storage, so a crash can lose "
        "entries, votes and terms this node already acknowledged — Raft's durability assumption does not hold",
        cfg->shard_id);
  }
  auto node = std::make_unique<RaftNode>(cfg, std::move(deps), wal);
  std::optional<uint64_t> reconcile;
  if (wal && replayed) {
    uint64_t t = std::max(replayed->snapshot_term, replayed->entries.empty() ? 0 : replayed->entries.back().term);
    node->restore_from(std::move(*replayed));
    reconcile = t;
  }
  node->set_quarantine();
  StartedNode out;
  out.handle = node->make_handle();
  out.run = start_and_run(std::move(node), reconcile);
  return out;
}

Result<StartedNode> start_raft_node_with_wal(RaftConfig config, NodeDeps deps, const WalOpener& open_wal) {
  if (!config.wal_path) return start_raft_node_on_shared_wal(std::move(config), std::move(deps), nullptr, std::nullopt);
  auto wal = open_wal.open(*config.wal_path, config.wal_no_fsync);
  if (!wal.ok()) {
    return Status(wal.status().code(), fmt::format("failed to open raft WAL: {}", std::string(wal.status().message())));
  }
  auto replayed = open_wal.replay(**wal, config.shard_id);
  if (!replayed.ok()) {
    return Status(replayed.status().code(),
                  fmt::format("failed to replay raft WAL: {}", std::string(replayed.status().message())));
  }
  return start_raft_node_on_shared_wal(std::move(config), std::move(deps), std::move(*wal), std::move(*replayed));
}

}  // namespace corvane::raft

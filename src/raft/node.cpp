// The node loop and its mailbox: construction and restore, the loop that takes messages and
// timer arms in turn, the step that routes one message, applying committed entries, and start.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"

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

Status reconciling_after_restart(uint64_t shard) {
  return absl::UnavailableError(fmt::format(fmt::runtime(kReconcilingAfterRestartText), shard));
}


std::pair<uint64_t, uint64_t> initial_commit_and_applied(uint64_t c, uint64_t s, uint64_t l, bool r) {
  uint64_t commit = std::min(l, std::max(c, s));
  uint64_t applied = (r && commit >= s) ? s : commit;
  return {commit, applied};
}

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
  waker_ = std::make_shared<Notify>(env_);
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
  replay_gap_after_ = log_.last_index();
}

LazyTask<void> RaftNode::reconcile_term_after_restore(uint64_t durable_term) {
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
  timer_id_ = env_->schedule_at(at, [waker] { waker->notify_one(); });
}

// ---------------------------------------------------------------------------
// Main loop.
LazyTask<void> RaftNode::run(std::unique_ptr<RaftNode> node) { co_await node->loop(); }

LazyTask<void> RaftNode::loop() {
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
        // A drain takes the messages of the same kind queued behind this one (they share one WAL
        // write) and hands back the first message of another kind, to be stepped next.
        std::optional<RaftMessage> held;
        if (std::holds_alternative<msg::AppendEntries>(*m) && role_ != Role::Leader && !state_diverged_ &&
            !is_single_member()) {
          rearm = co_await follower_append_drain(std::move(std::get<msg::AppendEntries>(*m)), &held);
        } else if (std::holds_alternative<msg::Propose>(*m) && role_ == Role::Leader && !is_single_member()) {
          co_await leader_propose_drain(std::move(std::get<msg::Propose>(*m)), &held);
        } else {
          rearm = co_await step(std::move(*m));
          if (is_single_member() && role_ == Role::Leader) co_await single_member_drain(&held);
        }
        if (held && !co_await step_held(std::move(*held), &rearm)) co_return;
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
    bool held = apply_retry_at_ && env_->now() < *apply_retry_at_;
    if (!held) {
      co_await apply_pass(&apply_cut);
    } else {
      apply_cut = false;
    }
    publish_status();
  }
}

LazyTask<void> RaftNode::apply_pass(bool* apply_cut) {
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


LazyTask<bool> RaftNode::step_held(RaftMessage m, bool* rearm) {
  if (std::holds_alternative<msg::Shutdown>(m)) {
    spdlog::info("[raft {}] shutdown requested; stopping event loop", shard_);
    co_return false;
  }
  *rearm = (co_await step(std::move(m))) || *rearm;
  co_return true;
}

// ---------------------------------------------------------------------------
// Message step.
LazyTask<bool> RaftNode::step(RaftMessage m) {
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
        Progress& pr = progress_[r->peer];
        if (pr.match < r->index) pr.match = r->index;
        pr.next = std::max(pr.next, r->index + 1);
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


// ===========================================================================
// Start.
namespace {
LazyTask<void> start_and_run(std::unique_ptr<RaftNode> node, std::optional<uint64_t> reconcile_term) {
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

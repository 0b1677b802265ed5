// Role changes, elections and pre-vote.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"
#include "raft/rules.h"

namespace corvane::raft {

// ---------------------------------------------------------------------------
// Role changes.
LazyTask<void> RaftNode::become_leader() {
  role_ = Role::Leader;
  leader_id_ = node_id_;
  votes_granted_.clear();
  // Fresh progress for every peer; when each last answered is kept for the stall report.
  std::map<uint64_t, Progress> fresh;
  for (uint64_t p : other_peer_ids()) {
    Progress& pr = fresh[p];
    pr.next = log_.last_index() + 1;
    if (auto it = progress_.find(p); it != progress_.end()) pr.last_ack = it->second.last_ack;
  }
  for (auto& [p, old] : progress_)
    if (!fresh.count(p) && old.last_ack) fresh[p].last_ack = old.last_ack;
  progress_ = std::move(fresh);
  cells_->is_leader.store(true);
  if (!counted_as_leader_ && cfg_.peers.size() > 1) {
    counted_as_leader_ = true;
    counters_->led.fetch_add(1);
  }
  set_leader_hint(node_id_);
  cells_->leadership->send(node_id_);
  failed_campaigns_ = 0;
  missed_lease_windows_ = 0;
  voided_lease_checks_ = 0;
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

LazyTask<Status> RaftNode::step_down(uint64_t term, std::optional<uint64_t> leader) {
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
  cells_->leadership->send(std::nullopt);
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

LazyTask<void> RaftNode::on_election_timeout() {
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

LazyTask<void> RaftNode::start_campaign() {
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

LazyTask<void> RaftNode::on_vote_reply(msg::VoteReply r) {
  if (r.pre_vote) {
    if (check_term(r.term, current_term_) == TermCheck::kNewer) {
      (void)co_await step_down(r.term, std::nullopt);
      prevote_term_.reset();
      co_return;
    }
    if (!(prevote_term_ && *prevote_term_ == current_term_ + 1 && role_ != Role::Leader && r.granted &&
          !is_learner(r.voter)))
      co_return;
    if (count_vote(prevote_grants_, r.voter, cfg_, node_id_)) {
      prevote_term_.reset();
      co_await start_campaign();
    }
    co_return;
  }
  if (check_term(r.term, current_term_) == TermCheck::kNewer) {
    (void)co_await step_down(r.term, std::nullopt);
    co_return;
  }
  if (!(r.term == current_term_ && role_ == Role::Candidate && r.granted && !is_learner(r.voter))) co_return;
  if (count_vote(votes_granted_, r.voter, cfg_, node_id_)) {
    co_await become_leader();
    if (role_ == Role::Leader) co_await replicate_round();
  }
}

LazyTask<RequestVoteResponse> RaftNode::handle_request_vote(RequestVoteRequest req) {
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
    PreVoteView v;
    v.current_term = current_term_;
    v.is_leader = role_ == Role::Leader;
    v.leader_heard_recently = leader_id_ && last_leader_contact_ &&
                              ms_between(*last_leader_contact_, env_->now()) < cfg_.election_timeout_min_ms;
    v.skip_log_check = testing_.skip_vote_log_check;
    co_return RequestVoteResponse{current_term_, grant_pre_vote(req, log_, v)};
  }
  if (req.term > current_term_) (void)co_await step_down(req.term, std::nullopt);
  if (!grant_vote(req, log_, current_term_, voted_for_, testing_.allow_double_vote, testing_.skip_vote_log_check))
    co_return RequestVoteResponse{current_term_, false};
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

}  // namespace corvane::raft

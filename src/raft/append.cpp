// AppendEntries on the follower: the log-matching rule, the WAL write of what is new, and
// group commit of requests that arrive together.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"
#include "raft/rules.h"

namespace corvane::raft {

// ---------------------------------------------------------------------------
// AppendEntries on the follower.
LazyTask<RaftNode::AppendResult> RaftNode::handle_append_entries(AppendEntriesRequest req, DeferredAppend* defer) {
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

  AppendPlan plan = plan_append(log_, req, testing_.repersist_held_entries);
  const uint64_t agreeing = plan.agreeing;
  const uint64_t last_new = plan.last_new;
  const bool matched = plan.matched;
  std::vector<LogEntry> to_persist = std::move(plan.to_persist);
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
      uint64_t c = follower_commit(commit_index_, req.leader_commit, last_new);
      if (c != commit_index_) {
        commit_index_ = c;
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
  if (plan.below_base) {
    uint64_t base = log_.snapshot_index();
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
  out.resp = AppendEntriesResponse{current_term_, false, plan.conflict_term, plan.conflict_index};
  co_return out;
}

// Group commit on a follower: the request at hand is handled as usual, then
// the AppendEntries requests queued right behind it that come from the same
// leader in the same term are matched against the log one by one and their
// entries written to the WAL together. None of them is answered, and the
// commit index does not move, before that write is durable; if it fails, the
// log is cut back as for a single request and all of them are refused.
LazyTask<bool> RaftNode::follower_append_drain(msg::AppendEntries first, std::optional<RaftMessage>* held) {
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

}  // namespace corvane::raft

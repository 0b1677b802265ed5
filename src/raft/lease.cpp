// The leader lease: a leader that has not heard from a quorum within a window steps down.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"

namespace corvane::raft {

// ---------------------------------------------------------------------------
// Leader lease.
void RaftNode::record_peer_contact(uint64_t peer) {
  Progress& pr = progress_[peer];
  pr.heard = true;
  pr.last_ack = env_->now();
}

LazyTask<void> RaftNode::on_peer_term(uint64_t peer, uint64_t term) {
  if (term > current_term_) {
    (void)co_await step_down(term, std::nullopt);
  } else if (term == current_term_ && role_ == Role::Leader) {
    record_peer_contact(peer);
  }
}

LazyTask<void> RaftNode::check_quorum() {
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
    for (auto& [p, pr] : progress_) pr.heard = false;
    lease_deadline_ = now + Millis(w);
    co_return;
  }
  voided_lease_checks_ = 0;
  // Only voters count: a learner's answer proves nothing about a quorum.
  uint64_t heard = count_voters(cfg_, node_id_, [&](uint64_t p) {
    if (p == node_id_) return true;
    auto it = progress_.find(p);
    return it != progress_.end() && it->second.heard;
  });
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
  for (auto& [p, pr] : progress_) pr.heard = false;
  lease_deadline_ = now + Millis(w);
}

}  // namespace corvane::raft

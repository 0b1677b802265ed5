// Proposals on the leader: admission, append to the log, one WAL write per batch.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"

namespace corvane::raft {

// A single member commits what it has made durable: the proposals queued behind the one just
// stepped (at most 256) go through the same admission and the same WAL write as a leader's.
LazyTask<void> RaftNode::single_member_drain(std::optional<RaftMessage>* held) {
  std::vector<msg::Propose> batch;
  while (batch.size() < 256) {
    auto m = mailbox_->try_pop();
    if (!m) break;
    if (!std::holds_alternative<msg::Propose>(*m)) {
      *held = std::move(m);
      break;
    }
    batch.push_back(std::move(std::get<msg::Propose>(*m)));
  }
  if (!batch.empty()) co_await handle_proposals(std::move(batch));
}

std::optional<Status> RaftNode::write_refusal() {
  if (wal_ && wal_->writer_dead()) {
    return absl::InternalError(fmt::format(
        "WAL_WRITER_DEAD: raft shard {} WAL writer dead, restart required (do not retry — restart the data node)",
        shard_));
  }
  std::optional<std::string> refusal = check_disk_floor();
  if (!refusal) refusal = check_log_high_watermark();
  if (!refusal && sm_) refusal = sm_->check_backpressure();
  if (refusal) return absl::ResourceExhaustedError(*refusal);
  return std::nullopt;
}

Status RaftNode::index_exhausted() const {
  return absl::OutOfRangeError(
      fmt::format("RAFT_LOG_INDEX_EXHAUSTED: raft shard {} log index space is exhausted/poisoned; refusing "
                  "append to avoid corrupting the index sequence",
                  shard_));
}

// ---------------------------------------------------------------------------
// Proposals.
LazyTask<void> RaftNode::handle_propose(msg::Propose p) {
  std::vector<msg::Propose> one;
  one.push_back(std::move(p));
  co_await handle_proposals(std::move(one));
}

// Takes the proposal at hand and those queued right behind it in the mailbox
// (at most 256 in all); the first message of another kind stops the drain and
// is handed back in `held`, to be stepped next in mailbox order.
LazyTask<void> RaftNode::leader_propose_drain(msg::Propose first, std::optional<RaftMessage>* held) {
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
LazyTask<void> RaftNode::handle_proposals(std::vector<msg::Propose> batch) {
  std::vector<std::pair<uint64_t, OneShotSender<ProposeResult>>> admitted;
  std::vector<LogEntry> to_persist;
  for (auto& p : batch) {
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
    if (auto refusal = write_refusal()) {
      metrics_->proposal(node_id_, false);
      p.reply.send(std::move(*refusal));
      continue;
    }
    std::string copy = p.payload;
    auto [ok, idx] = log_.append(current_term_, std::move(p.payload));
    if (!ok) {
      metrics_->proposal(node_id_, false);
      p.reply.send(index_exhausted());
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

}  // namespace corvane::raft

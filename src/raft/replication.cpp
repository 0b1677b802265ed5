// Replication on the leader: what each peer is sent, its answers, and commit advancement.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"
#include "raft/rules.h"

namespace corvane::raft {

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

// ---------------------------------------------------------------------------
// Replication (leader side).
LazyTask<void> RaftNode::replicate_round(Send why) {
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
  Progress& f = progress_[peer];
  uint64_t next = f.next;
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

LazyTask<void> RaftNode::on_append_reply(msg::AppendEntriesReply r) {
  TermCheck tc = check_term(r.term, current_term_);
  if (tc == TermCheck::kNewer) {
    (void)co_await step_down(r.term, std::nullopt);
    co_return;
  }
  if (tc == TermCheck::kStale || role_ != Role::Leader) co_return;
  record_peer_contact(r.peer);
  NextSend next = on_append_answer(progress_[r.peer], AppendAnswer{r.success, r.match_index, r.conflict_index},
                                   log_.last_index(), env_->now());
  if (next == NextSend::kMore) replicate_to_peer(r.peer, Send::NewEntries);
  if (next == NextSend::kResend) replicate_to_peer(r.peer, Send::Resend);
}

// ---------------------------------------------------------------------------
// Commit advancement.
void RaftNode::maybe_advance_commit() {
  if (role_ != Role::Leader) return;
  uint64_t c = advance_commit(log_, commit_index_, current_term_, cfg_, node_id_, progress_);
  if (c == commit_index_) return;
  commit_index_ = c;
  if (observer_) observer_->on_commit(node_id_, c);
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
    auto it = progress_.find(p);
    const Progress* pr = it == progress_.end() ? nullptr : &it->second;
    if (pr && pr->last_ack) ack = fmt::format("{}s", ms_between(*pr->last_ack, now) / 1000);
    peers += fmt::format("peer{}(next={} match={} last_ack={}{})", p, pr ? pr->next : 0, pr ? pr->match : 0, ack,
                         is_learner(p) ? " learner" : "");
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

}  // namespace corvane::raft

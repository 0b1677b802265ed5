#include "raft/rules.h"

#include <algorithm>

#include "raft/quorum.h"

namespace corvane::raft {

AppendPlan plan_append(RaftLog& log, AppendEntriesRequest& req, bool repersist_held) {
  AppendPlan plan;
  // Agreeing index: the local last index, or just below the first incoming entry that is new
  // or conflicts.
  plan.agreeing = log.last_index();
  for (const auto& e : req.entries) {
    auto t = log.term_at(e.index);
    if (!t || *t != e.term) {
      plan.agreeing = std::min(plan.agreeing, e.index - 1);
      break;
    }
  }
  std::vector<LogEntry> incoming;
  incoming.reserve(req.entries.size());
  for (auto& e : req.entries) incoming.push_back(LogEntry{std::move(e.data), e.term, e.index});
  // Only what the log did not already hold goes to the WAL: a replayed entry at or below the
  // WAL's last index rewrites the log from there, so re-logging a held entry would cut
  // acknowledged entries after it.
  for (const auto& e : incoming)
    if (e.index > plan.agreeing || repersist_held) plan.to_persist.push_back(e);
  plan.last_new = incoming.empty() ? req.prev_log_index : incoming.back().index;
  plan.matched = log.try_append(req.prev_log_index, req.prev_log_term, std::move(incoming));
  if (plan.matched) return plan;
  plan.to_persist.clear();
  plan.conflict_term = log.term_at(req.prev_log_index).value_or(0);
  plan.conflict_index = req.prev_log_index;
  // A log that ends before prev_log_index asks for the entry after its end, so that a
  // far-behind follower is caught up in one round trip instead of one index per round trip.
  if (req.prev_log_index > log.last_index()) plan.conflict_index = log.last_index() + 1;
  uint64_t base = log.snapshot_index();
  if (req.prev_log_index != 0 &&
      (req.prev_log_index < base || (req.prev_log_index == base && log.snapshot_term() != req.prev_log_term))) {
    plan.conflict_index = 1;
    plan.below_base = true;
  }
  return plan;
}

bool log_up_to_date(const RaftLog& log, uint64_t last_log_term, uint64_t last_log_index) {
  return last_log_term > log.last_term() || (last_log_term == log.last_term() && last_log_index >= log.last_index());
}

bool grant_pre_vote(const RequestVoteRequest& req, const RaftLog& log, const PreVoteView& v) {
  if (v.is_leader) return false;
  if (v.leader_heard_recently) return false;
  if ((!log_up_to_date(log, req.last_log_term, req.last_log_index) && !v.skip_log_check) ||
      req.term <= v.current_term)
    return false;
  // A diverged replica answers by the log rule like any other: it never stands itself, but it
  // must not keep a healthy replica from winning.
  return true;
}

bool grant_vote(const RequestVoteRequest& req, const RaftLog& log, uint64_t current_term,
                std::optional<uint64_t> voted_for, bool allow_double_vote, bool skip_log_check) {
  if (req.term < current_term) return false;
  bool free_vote = !voted_for || *voted_for == req.candidate_id || allow_double_vote;
  return (log_up_to_date(log, req.last_log_term, req.last_log_index) || skip_log_check) && free_vote;
}

uint64_t follower_commit(uint64_t commit, uint64_t leader_commit, uint64_t last_new) {
  if (commit < leader_commit && commit < last_new) return std::min(leader_commit, last_new);
  return commit;
}

TermCheck check_term(uint64_t message_term, uint64_t current_term) {
  if (message_term > current_term) return TermCheck::kNewer;
  if (message_term < current_term) return TermCheck::kStale;
  return TermCheck::kCurrent;
}

NextSend on_append_answer(Progress& peer, const AppendAnswer& a, uint64_t log_last_index, Instant now) {
  if (a.success) {
    if (peer.match < a.match_index) {
      peer.match = a.match_index;
      peer.progress_at = now;
    }
    peer.next = std::max(peer.next, a.match_index + 1);
    return peer.sent_to < log_last_index ? NextSend::kMore : NextSend::kNone;
  }
  // The peer names where its log can meet ours; without a hint step back one entry.
  uint64_t next = a.conflict_index != 0 ? a.conflict_index : (peer.next > 0 ? peer.next - 1 : 0);
  peer.next = std::max<uint64_t>(next, 1);
  return NextSend::kResend;
}

uint64_t advance_commit(const RaftLog& log, uint64_t commit, uint64_t current_term, const RaftConfig& cfg,
                        uint64_t self, const std::map<uint64_t, Progress>& progress) {
  for (uint64_t c = log.last_index(); c > commit; --c) {
    auto t = log.term_at(c);
    if (!t || *t != current_term) continue;
    bool held = has_quorum(cfg, self, [&](uint64_t p) {
      if (p == self) return true;
      auto it = progress.find(p);
      return it != progress.end() && it->second.match >= c;
    });
    if (held) return c;
  }
  return commit;
}

bool count_vote(std::set<uint64_t>& grants, uint64_t voter, const RaftConfig& cfg, uint64_t self) {
  if (!cfg.learners.count(voter)) grants.insert(voter);
  return has_quorum(cfg, self, [&](uint64_t p) { return grants.count(p) > 0; });
}

}  // namespace corvane::raft

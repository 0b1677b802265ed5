// The Raft rules that decide an answer from the log and the request alone, without waiting on
// the WAL or the network: the node applies their verdicts and does the writes they call for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "raft/log.h"
#include "raft/progress.h"
#include "raft/raft_config.h"
#include "raft/types.h"

namespace corvane::raft {

// The follower's side of AppendEntries once the request's term is accepted.
struct AppendPlan {
  bool matched = false;
  // The highest index where the log and the request agree, as before the request.
  uint64_t agreeing = 0;
  // What the WAL must receive: the request's entries past `agreeing`, none the log held.
  std::vector<LogEntry> to_persist;
  // The last index the request vouches for (its last entry, or prev_log_index).
  uint64_t last_new = 0;
  // On a mismatch: where the leader should look next.
  uint64_t conflict_term = 0;
  uint64_t conflict_index = 0;
  // The mismatch lies at or below the compacted base, on a different history.
  bool below_base = false;
};

// Matches the request against `log` and, when its previous entry matches, appends what is new,
// truncating a conflicting suffix first. `repersist_held` is a test-only broken variant that
// hands the held entries to the WAL again.
AppendPlan plan_append(RaftLog& log, AppendEntriesRequest& req, bool repersist_held = false);

// The candidate's log is at least as up to date as `log`.
bool log_up_to_date(const RaftLog& log, uint64_t last_log_term, uint64_t last_log_index);

// What a voter decides about a pre-vote. A grant changes nothing on the voter: no term, no vote,
// no timer.
struct PreVoteView {
  uint64_t current_term = 0;
  bool is_leader = false;
  bool leader_heard_recently = false;  // a leader was heard within the minimum election timeout
  bool skip_log_check = false;         // test-only broken variant
};
bool grant_pre_vote(const RequestVoteRequest& req, const RaftLog& log, const PreVoteView& v);

// What a voter decides about a real vote, its term already moved up to the request's.
bool grant_vote(const RequestVoteRequest& req, const RaftLog& log, uint64_t current_term,
                std::optional<uint64_t> voted_for, bool allow_double_vote = false, bool skip_log_check = false);

// The follower's commit index once a matched request's entries are durable: the leader's
// commit, but no further than the last index the request vouches for, and never backwards.
uint64_t follower_commit(uint64_t commit, uint64_t leader_commit, uint64_t last_new);

// How the term a message carries meets the node's own. kNewer: the node steps down to the
// message's term (whatever its role) before anything else; kStale: the message is ignored.
enum class TermCheck { kStale, kCurrent, kNewer };
TermCheck check_term(uint64_t message_term, uint64_t current_term);

// The leader's side of one peer's AppendEntries answer in the current term: the peer's
// progress moves and the answer names what is sent to the peer next.
enum class NextSend {
  kNone,      // the peer holds everything sent, or more is already in flight
  kMore,      // acknowledged, and the log holds entries not yet sent: keep the pipeline full
  kResend,    // refused: one probe from the backed-off next index
};
struct AppendAnswer {
  bool success = false;
  uint64_t match_index = 0;     // with success: the last index the request carried
  uint64_t conflict_index = 0;  // with a refusal: where the peer asks the leader to look (0: unknown)
};
NextSend on_append_answer(Progress& peer, const AppendAnswer& a, uint64_t log_last_index, Instant now);

// The leader's commit index after its peers' progress: the highest index of the current term
// that a quorum of voters holds (the leader holds all of its log), or `commit` when none is
// higher. Entries of earlier terms commit only under one of the current term.
uint64_t advance_commit(const RaftLog& log, uint64_t commit, uint64_t current_term, const RaftConfig& cfg,
                        uint64_t self, const std::map<uint64_t, Progress>& progress);

// Counts one granted vote (or pre-vote) from a voter of `cfg`; true once the grants (the
// candidate puts its own in when it starts) form a quorum. A learner's grant is not counted.
bool count_vote(std::set<uint64_t>& grants, uint64_t voter, const RaftConfig& cfg, uint64_t self);

}  // namespace corvane::raft

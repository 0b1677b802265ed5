// The Raft rules that decide an answer from the log and the request alone, without waiting on
// the WAL or the network: the node applies their verdicts and does the writes they call for.
#pragma once

#include <cstdint>
#include <vector>

#include "raft/log.h"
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

}  // namespace corvane::raft

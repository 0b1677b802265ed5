// Records exchanged by the Raft core: log entries, hard state, the RPC
// messages of RaftService (same fields as the corvane.v1 protobuf messages)
// and the replayed WAL records a node starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::raft {

enum class Role : uint8_t { Follower = 0, Candidate = 1, Leader = 2 };
const char* role_name(Role r);

struct LogEntry {
  std::string data;  // payload; empty for the election no-op and the base entry
  uint64_t term = 0;
  uint64_t index = 0;
  bool operator==(const LogEntry&) const = default;
};

struct HardState {
  uint64_t term = 0;
  std::optional<uint64_t> vote;
  bool operator==(const HardState&) const = default;
};

// What a WAL replay gives back for one group.
struct ReplayedShard {
  HardState hard_state;
  uint64_t snapshot_index = 0;
  uint64_t snapshot_term = 0;
  std::vector<LogEntry> entries;
  uint64_t commit_index = 0;
  // The replay met an index gap: `entries` is the prefix before it and the log past it is
  // unknown, so the node starts state-suspect and catches up from a leader.
  bool state_suspect = false;
};

struct RaftEntry {
  uint64_t term = 0;
  uint64_t index = 0;
  std::string data;
  uint32_t entry_type = 0;
};

struct AppendEntriesRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t prev_log_index = 0;
  uint64_t prev_log_term = 0;
  std::vector<RaftEntry> entries;
  uint64_t leader_commit = 0;
  uint64_t shard_id = 0;
};

struct AppendEntriesResponse {
  uint64_t term = 0;
  bool success = false;
  uint64_t conflict_term = 0;
  uint64_t conflict_index = 0;
};

struct RequestVoteRequest {
  uint64_t term = 0;
  uint64_t candidate_id = 0;
  uint64_t last_log_index = 0;
  uint64_t last_log_term = 0;
  uint64_t shard_id = 0;
  bool pre_vote = false;
};

struct RequestVoteResponse {
  uint64_t term = 0;
  bool vote_granted = false;
};

struct InstallSnapshotRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t last_included_index = 0;
  uint64_t last_included_term = 0;
  std::string data;
  uint64_t shard_id = 0;
  bool state_verified = false;
  std::string verified_digest;
};

struct InstallSnapshotResponse {
  uint64_t term = 0;
  bool installed = false;
};

struct TimeoutNowRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t shard_id = 0;
};

struct TimeoutNowResponse {
  uint64_t term = 0;
  bool accepted = false;
};

}  // namespace corvane::raft

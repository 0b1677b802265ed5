// Settings of one Raft group. Built by the data node's configuration code and
// held by the node behind a shared pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::raft {

struct PeerInfo {
  uint64_t id = 0;
  std::string addr;
};

struct RaftConfig {
  // All members of the group, this node included, in configuration order.
  std::vector<PeerInfo> peers{PeerInfo{1, "127.0.0.1:7379"}};
  // Directory of the group's own Raft WAL ("raft.wal", "meta-raft.wal"); none
  // keeps the log in memory only.
  std::optional<std::string> wal_path;
  std::set<uint64_t> learners;
  uint64_t node_id = 1;
  uint64_t election_timeout_min_ms = 1000;
  uint64_t election_timeout_max_ms = 2000;
  uint64_t heartbeat_interval_ms = 200;
  uint64_t shard_id = 0;
  uint64_t boot_hole_entries = 0;
  uint64_t snapshot_threshold = 10000;
  uint64_t snapshot_trailing = 100;
  uint64_t max_log_bytes = 536870912;
  uint64_t suspect_holdoff_ms = 120000;
  bool pre_vote_enabled = true;
  // Start last_applied at the log's snapshot index instead of the commit index.
  bool reapply_from_snapshot = false;
  bool wal_no_fsync = false;
  bool unclean_shutdown = false;
  bool boot_hole_diverged = false;
  bool proven_divergence = false;
  // Optional dynamic resolver from node id to Raft address; a non-empty answer
  // wins over `peers`.
  std::shared_ptr<std::function<std::optional<std::string>(uint64_t)>> peer_resolver;

  // The defaults, with the election and heartbeat settings read from
  // CORVANE_ELECTION_TIMEOUT_MIN_MS, CORVANE_ELECTION_TIMEOUT_MAX_MS and
  // CORVANE_HEARTBEAT_INTERVAL_MS at each call.
  static RaftConfig from_env_defaults();
};

}  // namespace corvane::raft

#pragma once
// Settings of one Raft group and the member list format shared by the data node and
// the metadata program.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::raft {

// One member of a group.
struct PeerInfo {
  uint64_t id = 0;
  std::string addr;  // host and port

  bool operator==(const PeerInfo&) const = default;
};

// Debug forms used in log lines: `PeerInfo { id: 1, addr: "127.0.0.1:7379" }` and a list
// of them in square brackets separated by ", ".
std::string debug_string(const PeerInfo& peer);
std::string debug_string(const std::vector<PeerInfo>& peers);

// Resolves a node id to its current Raft address; nothing when unknown.
using PeerResolver = std::function<std::optional<std::string>(uint64_t)>;

struct RaftConfig {
  // All members of the group, this node included, in configuration order.
  std::vector<PeerInfo> peers{PeerInfo{1, "127.0.0.1:7379"}};
  // The group's own Raft WAL ("raft.wal", "meta-raft.wal" in the data directory); none
  // keeps the log in memory only.
  std::optional<std::string> wal_path;
  // Non-voting members.
  std::set<uint64_t> learners;
  uint64_t node_id = 1;
  uint64_t election_timeout_min_ms = 1000;
  uint64_t election_timeout_max_ms = 2000;
  uint64_t heartbeat_interval_ms = 200;
  // Shown in the "[raft {}]" log prefix; the shard engine puts the shard id here.
  uint64_t shard_id = 0;
  // Set by the shard engine for its groups; 0 in the data node's own groups.
  uint64_t boot_hole_entries = 0;
  uint64_t snapshot_threshold = 10000;  // log entries after which the group snapshots
  uint64_t snapshot_trailing = 100;     // entries kept behind a snapshot
  // Log-size budget: the node also snapshots once its log holds more than half of this;
  // 0 switches the size trigger off.
  uint64_t max_log_bytes = 536870912;
  // Hold-off of a group that boots state-suspect after an unclean shutdown.
  uint64_t suspect_holdoff_ms = 120000;
  bool pre_vote_enabled = true;
  // Start last_applied at the log's snapshot index instead of the commit index; every
  // group the data node itself starts switches it on.
  bool reapply_from_snapshot = false;
  bool wal_no_fsync = false;  // open the WAL without synchronous flushes
  // Boot-state flags that only the shard engine sets for its groups.
  bool unclean_shutdown = false;
  bool boot_hole_diverged = false;
  bool proven_divergence = false;
  // Optional dynamic resolver from node id to Raft address; a non-empty answer wins over
  // `peers`. The shard engine may install one.
  std::shared_ptr<PeerResolver> peer_resolver;

  // The defaults above, with the election and heartbeat settings read from
  // CORVANE_ELECTION_TIMEOUT_MIN_MS, CORVANE_ELECTION_TIMEOUT_MAX_MS and
  // CORVANE_HEARTBEAT_INTERVAL_MS at every call (unset, malformed or 0 keeps the default).
  static RaftConfig from_env_defaults();
};

// Parses "id@addr,id@addr,...": entries are trimmed and empty ones skipped; an entry is
// split at its first '@'. Errors (InvalidArgument): "missing address in '<entry>'" and
// "invalid peer id in '<entry>'".
Result<std::vector<PeerInfo>> parse_peer_list(std::string_view text);

}  // namespace corvane::raft

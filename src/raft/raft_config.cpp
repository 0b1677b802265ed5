#include "raft/raft_config.h"

#include "raft/tunables.h"

namespace corvane::raft {

RaftConfig RaftConfig::from_env_defaults() {
  RaftConfig c;
  c.election_timeout_min_ms = env_u64("CORVANE_ELECTION_TIMEOUT_MIN_MS", 1000);
  c.election_timeout_max_ms = env_u64("CORVANE_ELECTION_TIMEOUT_MAX_MS", 2000);
  c.heartbeat_interval_ms = env_u64("CORVANE_HEARTBEAT_INTERVAL_MS", 200);
  return c;
}

}  // namespace corvane::raft

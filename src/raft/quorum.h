// Majority counting, the one place where votes, pre-votes, replication acknowledgements and
// lease contacts are weighed. Only voters count: a learner's answer proves nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "raft/raft_config.h"

namespace corvane::raft {

// The majority of the voters (1 for a configuration without peers).
uint64_t quorum_of(const RaftConfig& c);
// How many voters `yes` holds for. `self` counts unless it is a learner, listed or not.
uint64_t count_voters(const RaftConfig& c, uint64_t self, const std::function<bool(uint64_t)>& yes);
inline bool has_quorum(const RaftConfig& c, uint64_t self, const std::function<bool(uint64_t)>& yes) {
  return count_voters(c, self, yes) >= quorum_of(c);
}

}  // namespace corvane::raft

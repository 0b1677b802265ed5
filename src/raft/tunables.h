// Process-wide tunables of the Raft core and the load class of a data node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/env.h"

namespace corvane::raft {

using util::env_bool;
using util::env_u64;

// Values read once per process on first use (see Tunables::process()); a
// node copies them at start so that tests and the simulator can override.
struct Tunables {
  bool lease_loadaware = true;            // CORVANE_LEASE_LOADAWARE
  bool resilient_elections = true;        // CORVANE_RESILIENT_ELECTIONS
  uint32_t lease_misses_to_step_down = 1; // CORVANE_LEASE_MISSES_TO_STEP_DOWN
  uint64_t apply_burst_entries = 256;     // CORVANE_APPLY_BURST_ENTRIES (0: unbounded)
  uint64_t max_message_bytes = 64ull << 20;  // CORVANE_GRPC_MAX_MESSAGE_SIZE
  uint64_t snapshot_resend_secs = 30;     // CORVANE_SHARD_SNAPSHOT_RESEND_SECS
  static const Tunables& process();
};

// Apply-burst rule: trimmed, decimal with one optional "+", 0 accepted.
uint64_t parse_burst(const char* value, uint64_t def);

// Node-wide counters of groups led and multi-member groups hosted.
struct GroupCounters {
  std::atomic<int64_t> led{0};
  std::atomic<int64_t> hosted{0};
  static std::shared_ptr<GroupCounters> process();
};

// 0: leads below its fair share, 1: at it, 2: above; none without groups.
std::optional<int> load_class(int64_t led, int64_t hosted, uint64_t members);

}  // namespace corvane::raft

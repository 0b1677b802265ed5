// What a leader knows about one peer: how far its log is known to match, what to send it
// next, what is in flight to it, and when it last answered.
#pragma once

#include <cstdint>
#include <optional>

#include "raft/runtime_names.h"

namespace corvane::raft {

struct Progress {
  uint64_t next = 1;   // the next index to send
  uint64_t match = 0;  // the highest index known to be in the peer's log
  // The last index sent and not yet acknowledged: entries past next - 1 up to here are in
  // flight.
  uint64_t sent_to = 0;
  Instant progress_at{};            // when the peer last made progress
  std::optional<Instant> last_ack;  // when the peer last answered (kept across terms)
  bool heard = false;               // answered within the current lease window
};

}  // namespace corvane::raft

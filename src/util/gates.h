#pragma once
// Process-wide gates and limits that keep a data node from exhausting its machine: the
// memory-ceiling watchdog, the heavy-graph gate and the output rate limiter.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// ---- Memory ceiling ----------------------------------------------------------------------

inline constexpr int kMemCeilingExitCode = 87;
inline constexpr std::chrono::seconds kMemCeilingSampleInterval{5};

// CORVANE_MEM_CEILING_BYTES: digits with one optional leading '+', fitting in 64 bits;
// unset, malformed or 0 means no ceiling.
std::optional<uint64_t> parse_mem_ceiling(const std::optional<std::string>& value);

// The resident memory of this process in bytes (from /proc/self/statm), or nothing when
// it cannot be read.
std::optional<uint64_t> process_resident_bytes();

// Two consecutive samples above the ceiling fail fast; one sample at or below clears the
// breach.
class MemCeilingBreach {
 public:
  enum class Action { kNone, kWarn, kFailFast };
  Action sample(uint64_t memory, uint64_t ceiling);

 private:
  bool breached_ = false;
};

// Reads CORVANE_MEM_CEILING_BYTES; when a ceiling is set, starts the "mem-ceiling" thread
// that samples the resident memory every 5 s and ends the process with exit code 87 on the
// second consecutive sample above the ceiling (no shutdown work runs). `name` tags the
// messages ("data-node").
void spawn_mem_ceiling_watchdog(std::string_view name);

// ---- Heavy-graph gate --------------------------------------------------------------------

// A single slot that serialises memory-heavy graph jobs. A job below the size threshold is
// not gated; a job that waits longer than the wait limit runs without the slot.
class HeavyGraphGate {
 public:
  // The process-wide gate, configured on first use from CORVANE_HEAVY_GRAPH_GATE (default
  // on), CORVANE_HEAVY_GRAPH_JOB_BYTES (256 MiB) and CORVANE_HEAVY_GRAPH_JOB_WAIT_SECS (900).
  static HeavyGraphGate& global();

  // `enabled` false means no job is gated at all.
  HeavyGraphGate(bool enabled, uint64_t threshold_bytes, std::chrono::seconds wait_limit);

  // Whether the slot is held. Every true result must be followed by exactly one
  // release(true) when the job ends.
  bool acquire(std::string_view label, uint64_t bytes);
  void release(bool held);

  uint64_t threshold_bytes() const { return threshold_; }

 private:
  bool enabled_;
  uint64_t threshold_;
  std::chrono::seconds wait_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> holder_;
};

// ---- Rate limiter ------------------------------------------------------------------------

// A blocking token bucket in bytes per second with a capacity of one second of output.
// Writers pay after writing. A rate of 0 never waits.
class RateLimiter {
 public:
  explicit RateLimiter(uint64_t rate_bytes_per_sec);

  // Returns once `n` bytes are paid for. A request larger than the bucket is paid in
  // slices of at most the rate, so it completes in about n / rate seconds.
  void acquire(uint64_t n);

  uint64_t rate() const { return rate_; }

 private:
  const uint64_t rate_;
  std::mutex mu_;
  std::condition_variable cv_;  // never notified: a timed sleep that releases the lock
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace corvane::util

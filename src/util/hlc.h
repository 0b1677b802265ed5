#pragma once
// Hybrid logical clock: timestamps that never repeat and never go backwards within the
// process, made of the wall clock in milliseconds and a 16-bit counter that orders events
// inside one millisecond. There is no merging of remote timestamps.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::util {

struct HlcTimestamp {
  uint64_t physical_ms = 0;
  uint16_t logical = 0;

  // physical << 16 | logical; real millisecond times fit in 48 bits, so packed values
  // order like the pairs.
  uint64_t packed() const { return (physical_ms << 16) | logical; }
  static HlcTimestamp unpack(uint64_t v) { return {v >> 16, static_cast<uint16_t>(v & 0xFFFF)}; }
  auto operator<=>(const HlcTimestamp&) const = default;
};

// Wall clock in whole milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_unix_ms();
// The same for a given clock reading.
uint64_t unix_ms(std::chrono::system_clock::time_point t);

class Hlc {
 public:
  // A timestamp greater than every earlier one of this clock.
  HlcTimestamp now() { return now_at(now_unix_ms()); }
  // The same step with an explicit wall-clock reading in milliseconds.
  HlcTimestamp now_at(uint64_t wall_ms);

 private:
  std::mutex mu_;
  uint64_t last_physical_ms_ = 0;
  uint16_t logical_ = 0;
};

// The process-wide clock, created on first use.
std::shared_ptr<Hlc> global_hlc();

}  // namespace corvane::util

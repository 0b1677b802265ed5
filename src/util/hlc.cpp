#include "util/hlc.h"

namespace corvane::util {

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

HlcTimestamp Hlc::now_at(uint64_t wall_ms) {
  std::lock_guard lock(mu_);
  if (wall_ms > last_physical_ms_) {
    last_physical_ms_ = wall_ms;
    logical_ = 0;
  } else if (logical_ < UINT16_MAX) {
    ++logical_;
  } else {
    if (last_physical_ms_ < UINT64_MAX) ++last_physical_ms_;
    logical_ = 0;
  }
  return {last_physical_ms_, logical_};
}

std::shared_ptr<Hlc> global_hlc() {
  static const std::shared_ptr<Hlc> clock = std::make_shared<Hlc>();
  return clock;
}

}  // namespace corvane::util

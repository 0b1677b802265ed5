#include "raft/tunables.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"

namespace corvane::raft {

namespace {
bool parse_u64_plus(std::string_view s, uint64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return absl::SimpleAtoi(absl::string_view(s.data(), s.size()), out);
}
}  // namespace

uint64_t parse_burst(const char* value, uint64_t def) {
  if (!value) return def;
  uint64_t out = 0;
  absl::string_view t = absl::StripAsciiWhitespace(value);
  if (!parse_u64_plus(std::string_view(t.data(), t.size()), &out)) return def;
  return out;
}

const Tunables& Tunables::process() {
  static const Tunables t = [] {
    Tunables t;
    t.lease_loadaware = env_bool("CORVANE_LEASE_LOADAWARE", true);
    t.resilient_elections = env_bool("CORVANE_RESILIENT_ELECTIONS", true);
    uint64_t m = env_u64("CORVANE_LEASE_MISSES_TO_STEP_DOWN", 1);
    t.lease_misses_to_step_down =
        static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(m, std::numeric_limits<uint32_t>::max())));
    t.apply_burst_entries = parse_burst(std::getenv("CORVANE_APPLY_BURST_ENTRIES"), 256);
    t.max_message_bytes = env_u64("CORVANE_GRPC_MAX_MESSAGE_SIZE", 64ull << 20);
    t.snapshot_resend_secs = env_u64("CORVANE_SHARD_SNAPSHOT_RESEND_SECS", 30);
    return t;
  }();
  return t;
}

std::shared_ptr<GroupCounters> GroupCounters::process() {
  static const std::shared_ptr<GroupCounters> c = std::make_shared<GroupCounters>();
  return c;
}

std::optional<int> load_class(int64_t led, int64_t hosted, uint64_t members) {
  if (hosted <= 0 || members == 0) return std::nullopt;
  int64_t m = static_cast<int64_t>(members);
  int64_t fair = hosted / m;
  if (led < fair) return 0;
  int64_t ceiling = (hosted + m - 1) / m;
  if (led > ceiling) return 2;
  return 1;
}

}  // namespace corvane::raft

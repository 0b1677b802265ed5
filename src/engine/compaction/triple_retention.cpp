#include "engine/compaction/triple_retention.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane::engine::compaction {

namespace {
uint64_t be64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
}  // namespace

std::optional<uint64_t> parse_env_u64(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<TripleRetentionSettings> TripleRetentionSettings::from_env() {
  TripleRetentionSettings s;
  auto versions = parse_env_u64(std::getenv("CORVANE_TRIPLE_RETENTION_VERSIONS"));
  auto age = parse_env_u64(std::getenv("CORVANE_TRIPLE_RETENTION_TTL_S"));
  s.versions_on = versions && *versions != 0;
  s.versions = s.versions_on ? *versions : 0;
  s.age_on = age && *age != 0;
  s.age = s.age_on ? *age : 0;
  if (!s.versions_on && !s.age_on) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  s.now = secs.count() > 0 ? static_cast<uint64_t>(secs.count()) : 0;
  return s;
}

bool TripleRetention::should_drop(std::string_view key, std::optional<std::string_view> value) {
  if (key.size() != 33) return false;
  uint8_t order = static_cast<uint8_t>(key[0]);
  if (order < 1 || order > 3) return false;
  uint64_t a = be64(key, 1), b = be64(key, 9), c = be64(key, 17);
  uint64_t t = ~be64(key, 25);
  std::tuple<uint64_t, uint64_t, uint64_t> spo = order == 1   ? std::make_tuple(a, b, c)
                                                 : order == 2 ? std::make_tuple(c, a, b)
                                                              : std::make_tuple(b, c, a);
  if (dead_.count(spo)) return true;
  Seen& seen = seen_[std::string(key.substr(0, 25))];
  uint64_t m = seen.count++;
  uint64_t cutoff = s_.age > s_.now ? 0 : s_.now - s_.age;
  if (order == 1 && value && m == 0) {
    if (s_.age_on && t < cutoff) {
      // Value: 8-byte number, flags byte, payload; bit 0 of the flags marks a retraction.
      if (value->size() > 8 && (static_cast<uint8_t>((*value)[8]) & 1) != 0) {
        dead_.insert(spo);
        return true;
      }
    }
    return false;
  }
  if (m == 0) return false;
  if (s_.versions_on && m < s_.versions) return false;
  if (!s_.age_on) return true;
  if (t >= cutoff) return false;
  if (seen.marked) return true;
  seen.marked = true;
  return false;
}

}  // namespace corvane::engine::compaction

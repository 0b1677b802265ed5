#pragma once
// Thinning of triple-store rows (column families named "t:...") during compaction: keeps a
// number of newest versions of each index row and/or versions younger than an age, and drops
// every row of a triple whose newest version is an expired retraction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace corvane::engine::compaction {

struct TripleRetentionSettings {
  bool versions_on = false;
  uint64_t versions = 0;
  bool age_on = false;
  uint64_t age = 0;
  uint64_t now = 0;  // wall-clock seconds when built

  // From CORVANE_TRIPLE_RETENTION_VERSIONS and CORVANE_TRIPLE_RETENTION_TTL_S; none when neither
  // is set to a valid non-zero number.
  static std::optional<TripleRetentionSettings> from_env();
};

// Decimal u64 with one optional leading '+'; none when empty, malformed or out of range.
std::optional<uint64_t> parse_env_u64(const char* text);

class TripleRetention {
 public:
  explicit TripleRetention(TripleRetentionSettings s) : s_(s) {}
  // True when the row must not survive in the output. Rows are fed in key order.
  bool should_drop(std::string_view user_key, std::optional<std::string_view> value);

 private:
  struct Seen {
    uint64_t count = 0;
    bool marked = false;
  };
  struct TripleHash {
    size_t operator()(const std::tuple<uint64_t, uint64_t, uint64_t>& t) const {
      auto [a, b, c] = t;
      return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL) ^ (c << 1));
    }
  };
  TripleRetentionSettings s_;
  std::unordered_map<std::string, Seen> seen_;
  std::unordered_set<std::tuple<uint64_t, uint64_t, uint64_t>, TripleHash> dead_;
};

}  // namespace corvane::engine::compaction

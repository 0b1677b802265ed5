#pragma once
// Folds the entries of one user key, newest first, into what must survive of it: deletions,
// expiries, merge operands and the versions that held snapshots still read.
//
// Held snapshots cut the key's history into stripes: an entry with sequence s belongs to the
// stripe numbered by how many held snapshots lie strictly below s. Every reader in a stripe sees
// the same newest entry of that stripe, so each stripe is folded on its own: its newest put,
// deletion or expired put settles it, merge operands above that are folded only with entries of
// the same stripe, and everything older in the stripe is dropped. A tombstone is dropped only
// when nothing older can lie below the output (`base_level`) and it is at or below the oldest
// snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/iterator/merge_operator.h"

namespace corvane::engine::sst {
class TableBuilder;
}

namespace corvane::engine::compaction {

inline constexpr uint64_t kNoSnapshot = UINT64_MAX;

struct Operand {
  std::string payload;
  uint64_t expire_at = 0;
  uint64_t sequence = 0;
};

// What settles a stripe: its newest put, or a deletion (an expired put counts as one).
struct Settler {
  bool is_put = false;
  std::string value;  // puts only, without metadata
  uint64_t expire_at = 0;
  uint64_t sequence = 0;
};

namespace accumulated {
struct Value {
  std::string value;
  uint64_t expire_at = 0;  // the base's expiry; 0 = none
};
struct MergedOperands {
  std::string value;
};
struct Operands {
  std::vector<Operand> operands;
};
struct BaseWithOperands {
  std::vector<Operand> operands;
  std::string base;
  uint64_t base_sequence = 0;
  uint64_t base_expire_at = 0;
};
// Merge operands that lie above a deletion which must stay under them.
struct OperandsOverTombstone {
  std::vector<Operand> operands;
  uint64_t delete_sequence = 0;
};
struct Tombstone {};
struct Noop {};
}  // namespace accumulated

using AccumulatedValue =
    std::variant<accumulated::Value, accumulated::MergedOperands, accumulated::Operands, accumulated::BaseWithOperands,
                 accumulated::OperandsOverTombstone, accumulated::Tombstone, accumulated::Noop>;

class CompactionAccumulator {
 public:
  // `snapshots`: held snapshot sequences, ascending.
  CompactionAccumulator(std::string user_key, std::vector<uint64_t> snapshots);

  // Feeds one entry (newest first). True when the entry was dropped or settled its stripe (a point
  // read stops here); false when older entries are still needed.
  bool absorb(uint64_t sequence, ValueType type, std::string_view value, bool base_level);
  // True once nothing older of this key can matter to any reader: the stripe below the oldest
  // snapshot is settled. The compaction skips the rest of the key.
  bool done() const;
  // The value the newest reader sees. Does not change the accumulator.
  AccumulatedValue finish(const MergeOperator* merge, bool base_level) const;
  // Writes the surviving entries to `out` and resets. Returns the bytes added (key and value
  // lengths). On error the accumulator is left as it was.
  DbResult<uint64_t> flush(const MergeOperator* merge, sst::TableBuilder& out, bool zero_seq, bool base_level);

  // Test hook: the expiry clock (milliseconds since the epoch); 0 = the wall clock.
  void set_now_for_testing(uint64_t now_ms) { now_for_testing_ = now_ms; }
  uint64_t stop_seq() const { return stop_seq_; }
  const std::string& user_key() const { return user_key_; }
  bool empty() const { return stripes_.empty(); }

  // Emitted entry of a flush (exposed for tests of the output without a table).
  struct OutEntry {
    uint64_t sequence;
    ValueType type;
    std::string value;  // already with the expire_at prefix where the type carries one
  };
  std::vector<OutEntry> output(const MergeOperator* merge, bool zero_seq, bool base_level) const;

 private:
  struct Stripe {
    size_t index = 0;
    uint64_t top_sequence = 0;  // highest sequence absorbed in the stripe (0 = none yet)
    std::vector<Operand> operands;
    std::optional<Settler> settler;
  };
  size_t stripe_of(uint64_t sequence) const;
  uint64_t now() const;
  void reset();

  std::string user_key_;
  std::vector<uint64_t> snapshots_;
  uint64_t stop_seq_;
  std::vector<Stripe> stripes_;  // newest stripe first
  uint64_t now_for_testing_ = 0;
};

// Resolves operands (newest first) over an optional settler into one result; the shared rule of
// finish and flush. `droppable`: a deletion settler may vanish.
AccumulatedValue resolve_stripe(std::string_view user_key, const std::vector<Operand>& operands,
                                const std::optional<Settler>& settler, const MergeOperator* merge, bool droppable);

// "Put", "Delete", "Merge", "PutWithTTL".
std::string_view value_type_name(ValueType t);
// User keys in log lines: text with invalid UTF-8 replaced.
std::string printable_key(std::string_view key);

}  // namespace corvane::engine::compaction

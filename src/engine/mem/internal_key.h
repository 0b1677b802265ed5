#pragma once
// Entry types, the order of memtable entries and the internal-key form in which an entry's key
// travels outside the memtable: user key, then the 7-byte big-endian bitwise NOT of the
// sequence, then the type byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace corvane::engine {

enum class ValueType : uint8_t {
  Put = 0,
  Delete = 1,
  Merge = 2,
  PutWithTTL = 3,
};
inline constexpr uint8_t kMaxValueType = 3;

// Largest sequence an internal key can carry (56 bits).
inline constexpr uint64_t kMaxSequence = (uint64_t{1} << 56) - 1;

// Bytewise user-key comparison: common prefix first, then the shorter key first.
inline int compare_user_keys(std::string_view a, std::string_view b) { return a.compare(b); }

// Entry order: user key ascending, then sequence descending, then type descending. Negative
// when (ka, sa, ta) sorts before (kb, sb, tb).
inline int entry_order(std::string_view ka, uint64_t sa, uint8_t ta, std::string_view kb, uint64_t sb,
                       uint8_t tb) {
  int c = ka.compare(kb);
  if (c != 0) return c < 0 ? -1 : 1;
  if (sa != sb) return sa > sb ? -1 : 1;
  if (ta != tb) return ta > tb ? -1 : 1;
  return 0;
}

struct ParsedInternalKey {
  std::string_view user_key;
  uint64_t sequence = 0;
  ValueType type = ValueType::Put;
};

void append_internal_key(std::string* dst, std::string_view user_key, uint64_t sequence, ValueType type);
std::string make_internal_key(std::string_view user_key, uint64_t sequence, ValueType type);
// Errors: "internal key too short", "invalid value type".
Result<ParsedInternalKey> parse_internal_key(std::string_view ikey);
// Orders two internal keys as entry_order does. Both must have been made by the encoder above;
// a key that does not decode is a broken invariant and aborts the process.
int compare_internal_keys(std::string_view a, std::string_view b);

// A sorted vector of (internal key, value) pairs with a binary-search seek.
class VecIterator {
 public:
  explicit VecIterator(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}
  bool valid() const { return pos_ < entries_.size(); }
  void seek_to_first() { pos_ = 0; }
  // First pair whose internal key is not less than target; past the end when all are less.
  void seek(std::string_view target);
  void next() { ++pos_; }
  std::string_view key() const { return entries_[pos_].first; }
  std::string_view value() const { return entries_[pos_].second; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  size_t pos_ = 0;
};

}  // namespace corvane::engine

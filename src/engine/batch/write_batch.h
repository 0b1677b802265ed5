#pragma once
// WriteBatch: the unit of every write of the storage engine. An ordered list of entries (put,
// delete, merge, conditional put, conditional delete), each addressed to a column family by its
// u32 id, kept back to back in one byte buffer (the native form, also the log form).
//
// Native entry layouts (little-endian, lengths u32):
//   PUT (1)         op, cf, expire_at u64, key_len, key, val_len, value        21 + k + v
//   DELETE (2)      op, cf, key_len, key                                        9 + k
//   MERGE (3)       op, cf, expire_at u64, key_len, key, operand_len, operand  21 + k + v
//   COND_PUT (4)    op, cf, expire_at u64, condition, key_len, key, val_len, value
//   COND_DELETE (5) op, cf, condition, key_len, key
//
// Wire form: count u32, then the entries with tag = (op - 1) | (0x80 if global cf ids); a wire
// delete also carries a value length (written 0) and value bytes (skipped on read).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/write_condition.h"
#include "engine/common/db_error.h"
#include "util/status.h"

namespace corvane::engine {

inline constexpr uint32_t MAX_KEY_LEN = 65536;
inline constexpr uint32_t MAX_VALUE_LEN = 67108864;

enum class BatchOp : uint8_t {
  PUT = 1,
  DELETE = 2,
  MERGE = 3,
  COND_PUT = 4,
  COND_DELETE = 5,
};

// One entry as the iterator yields it. key and value are views into the batch's buffer and
// stay valid while the batch is alive and unchanged. value is the put value or merge operand
// (empty for deletes); expire_at is 0 for ops that do not carry it; condition is set for the
// conditional ops only.
struct BatchEntry {
  BatchOp op = BatchOp::PUT;
  uint32_t cf_id = 0;
  std::string_view key;
  std::string_view value;
  uint64_t expire_at = 0;
  std::optional<WriteCondition> condition;

  bool is_delete() const { return op == BatchOp::DELETE || op == BatchOp::COND_DELETE; }
};

// Walks the native entries of a byte range. It stops at an op byte outside 1..5, at a
// condition that does not decode, and at any field that would run past the end of the range.
class BatchIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = BatchEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const BatchEntry*;
  using reference = const BatchEntry&;

  BatchIterator() = default;  // the end
  explicit BatchIterator(std::string_view rep) : rep_(rep) { advance(); }

  const BatchEntry& operator*() const { return entry_; }
  const BatchEntry* operator->() const { return &entry_; }
  BatchIterator& operator++() {
    advance();
    return *this;
  }
  bool operator==(const BatchIterator& o) const { return done_ == o.done_; }

 private:
  void advance();

  std::string_view rep_;
  size_t pos_ = 0;
  bool done_ = true;
  BatchEntry entry_;
};

// A range over the entries of native bytes; usable in range-for.
class BatchEntries {
 public:
  explicit BatchEntries(std::string_view rep) : rep_(rep) {}
  BatchIterator begin() const { return BatchIterator(rep_); }
  BatchIterator end() const { return BatchIterator(); }

 private:
  std::string_view rep_;
};

class WriteBatch {
 public:
  WriteBatch() { cf_ids_.reserve(2); }
  // An empty batch whose buffer has room for n entries of 128 bytes.
  static WriteBatch with_capacity(size_t n);

  WriteBatch(WriteBatch&&) noexcept = default;
  WriteBatch& operator=(WriteBatch&&) noexcept = default;
  WriteBatch(const WriteBatch&) = default;
  WriteBatch& operator=(const WriteBatch&) = default;

  // Builders. Each returns the new approximate size. Keys and values are not checked against
  // MAX_KEY_LEN / MAX_VALUE_LEN here (validate_for_apply does that); a key or value whose length
  // does not fit in a u32 cannot be represented and ends the process.
  uint64_t put(uint32_t cf, std::string_view key, std::string_view value, uint64_t expire_at = 0);
  uint64_t del(uint32_t cf, std::string_view key);
  uint64_t merge(uint32_t cf, std::string_view key, std::string_view operand, uint64_t expire_at = 0);
  uint64_t cond_put(uint32_t cf, std::string_view key, std::string_view value, uint64_t expire_at,
                    const WriteCondition& condition);
  uint64_t cond_delete(uint32_t cf, std::string_view key, const WriteCondition& condition);

  uint32_t count() const { return count_; }
  uint64_t approximate_size() const { return approximate_size_; }
  const std::vector<uint32_t>& cf_ids() const { return cf_ids_; }
  std::string_view rep() const { return rep_; }
  bool puts_only() const { return puts_only_; }
  bool has_conditional() const { return has_conditional_; }
  bool global_cf_ids() const { return global_cf_ids_; }
  void set_global_cf_ids(bool v) { global_cf_ids_ = v; }
  bool empty() const { return count_ == 0; }

  BatchEntries iter() const { return BatchEntries(rep_); }

  // Checks the framing and the key and value limits of the native buffer, and that it holds
  // exactly count() entries. Returns a Corruption error naming the first fault.
  DbStatus validate_for_apply() const;

  // Wire form: count, then the entries with 0-based tags carrying the global cf id flag.
  std::string encode_wire() const;
  static std::optional<WriteBatch> decode_wire(std::string_view bytes);
  // Log form: the native entries exactly as the batch holds them.
  static std::optional<WriteBatch> from_rep(std::string_view bytes);
  // A copy of the batch with every cf id mapped by translate; nullopt when an id has no
  // mapping. The copy's global_cf_ids flag is false.
  using CfTranslator = std::function<std::optional<uint32_t>(uint32_t)>;
  std::optional<WriteBatch> translate_cf_ids(const CfTranslator& translate) const;

  // Wraps bytes of unknown integrity with a claimed entry count, without checking or
  // rebuilding anything. Only validate_for_apply and the iterator may be trusted on the
  // result; it exists for bytes that arrive from outside and must be validated as they are.
  static WriteBatch from_unchecked(std::string rep, uint32_t count);

 private:
  // Adds the entry through the builder of its op, under the given cf id.
  void add(const BatchEntry& e, uint32_t cf);
  void note_cf(uint32_t cf);
  void add_keyed_value(BatchOp op, uint32_t cf, std::string_view key, std::string_view value,
                       uint64_t expire_at);

  std::string rep_;
  std::vector<uint32_t> cf_ids_;
  uint64_t approximate_size_ = 0;
  uint32_t count_ = 0;
  bool puts_only_ = true;
  bool has_conditional_ = false;
  bool global_cf_ids_ = false;
};

}  // namespace corvane::engine

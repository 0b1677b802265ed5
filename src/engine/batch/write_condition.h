#pragma once
// Predicates carried by the conditional entries of a write batch, with their byte encoding.
//
// Encoding inside a batch (little-endian): tag u8 (1..6), payload length n u32, n payload
// bytes. A decoded condition owns copies of its bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/status.h"

namespace corvane::engine {

// One key read by a transaction, with the sequence at which it was read.
struct ReadSetItem {
  uint32_t cf_id = 0;
  uint64_t observed_seq = 0;
  std::string key;
  bool operator==(const ReadSetItem&) const = default;
};

// The current state of a key: its newest value (if any) and that version's sequence (0 when
// the key has no version).
struct KeyState {
  std::optional<std::string> value;
  uint64_t seq = 0;
};

class WriteCondition {
 public:
  struct IfAbsent {
    bool operator==(const IfAbsent&) const = default;
  };
  struct IfPresent {
    bool operator==(const IfPresent&) const = default;
  };
  struct IfValueEquals {
    std::string expected;
    bool operator==(const IfValueEquals&) const = default;
  };
  struct IfSeqEquals {
    uint64_t expected_seq = 0;
    bool operator==(const IfSeqEquals&) const = default;
  };
  struct IfReadSetUnchanged {
    std::vector<ReadSetItem> items;
    bool operator==(const IfReadSetUnchanged&) const = default;
  };
  struct IfAbsentAndGuardBelow {
    uint32_t guard_cf_id = 0;
    uint64_t limit = 0;
    std::string guard_key;
    bool operator==(const IfAbsentAndGuardBelow&) const = default;
  };
  using Kind = std::variant<IfAbsent, IfPresent, IfValueEquals, IfSeqEquals, IfReadSetUnchanged,
                            IfAbsentAndGuardBelow>;

  static constexpr uint8_t kTagIfAbsent = 1;
  static constexpr uint8_t kTagIfPresent = 2;
  static constexpr uint8_t kTagIfValueEquals = 3;
  static constexpr uint8_t kTagIfSeqEquals = 4;
  static constexpr uint8_t kTagIfReadSetUnchanged = 5;
  static constexpr uint8_t kTagIfAbsentAndGuardBelow = 6;

  WriteCondition() : kind_(IfAbsent{}) {}
  // Implicit from any of the six kinds (and from Kind itself).
  template <typename T, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<T>, WriteCondition> &&
                            std::is_constructible_v<Kind, T&&>>>
  WriteCondition(T&& kind) : kind_(std::forward<T>(kind)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  uint8_t tag() const { return static_cast<uint8_t>(kind_.index() + 1); }

  // Bytes of the payload (without the 5-byte tag and length header).
  size_t payload_len() const;
  size_t encoded_len() const { return 5 + payload_len(); }

  // Appends tag, payload length and payload to dst.
  void encode(std::string* dst) const;

  // Decodes the condition at the front of in. Returns the condition and its encoded length
  // (5 + n), or nullopt when the bytes do not form a condition. Bytes after the condition are
  // ignored.
  static std::optional<std::pair<WriteCondition, size_t>> decode(std::string_view in);

  // Whether the condition holds. own is the state of the entry's key; read reports the state of
  // another key (cf id, key) for the kinds that look beyond the entry's own key. A failed read
  // is returned as is.
  using KeyReader = std::function<Result<KeyState>(uint32_t cf_id, std::string_view key)>;
  Result<bool> holds(const KeyState& own, const KeyReader& read) const;

  // For IfAbsentAndGuardBelow: whether a guard value lets the write through (absent, shorter
  // than 8 bytes, or a little-endian u64 prefix below the limit).
  static bool guard_below(const std::optional<std::string>& guard_value, uint64_t limit);

  bool operator==(const WriteCondition&) const = default;

 private:
  Kind kind_;
};

}  // namespace corvane::engine

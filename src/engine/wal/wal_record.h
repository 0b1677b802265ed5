#pragma once
// The payload of one database log record. A record written by this version starts with a tag
// byte and the first sequence number of its batch (fixed64), followed by the batch's native
// entries; sequence first + i belongs to entry i. Records of older logs hold the native entries
// alone: their first byte is an entry op (1..5), never the tag, so both forms read back.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/coding.h"

namespace corvane::engine {

inline constexpr char kSequencedRecordTag = static_cast<char>(0x80);
inline constexpr size_t kSequencedRecordHead = 9;

inline std::array<char, kSequencedRecordHead> sequenced_record_head(uint64_t first_sequence) {
  std::array<char, kSequencedRecordHead> h{};
  h[0] = kSequencedRecordTag;
  encode_fixed64(h.data() + 1, first_sequence);
  return h;
}

struct WalRecordView {
  std::optional<uint64_t> first_sequence;  // none for a record of an older log
  std::string_view rep;                    // the batch's native entries
};

// Splits a record; none when it starts with the tag but is too short to hold the sequence.
inline std::optional<WalRecordView> parse_wal_record(std::string_view payload) {
  if (payload.empty() || payload[0] != kSequencedRecordTag) return WalRecordView{std::nullopt, payload};
  if (payload.size() < kSequencedRecordHead) return std::nullopt;
  return WalRecordView{decode_fixed64(payload.data() + 1), payload.substr(kSequencedRecordHead)};
}

}  // namespace corvane::engine

#pragma once
// The address of one block inside a table file, and the small decoding helpers that every
// block reader shares.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/db_error.h"

namespace corvane::engine::sst {

// Trailer after every stored block: the compression type byte and the CRC-32C.
inline constexpr size_t kBlockTrailerSize = 5;

struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;  // stored bytes, trailer excluded

  void encode_to(std::string* dst) const;
  std::string encode() const {
    std::string s;
    encode_to(&s);
    return s;
  }
  // Errors: "bad block handle offset", "bad block handle size". Trailing bytes are ignored.
  static DbResult<BlockHandle> decode_from(std::string_view in);
  bool operator==(const BlockHandle&) const = default;
};

// LEB128 decoders over [p, limit). Return the position after the value, or nullptr when the
// value does not end inside the range. A varint32 may take at most 5 bytes; bits above bit 31
// are dropped.
inline const char* decode_varint32(const char* p, const char* limit, uint32_t* v) {
  if (p < limit && (static_cast<unsigned char>(*p) & 0x80) == 0) {  // one-byte fast path
    *v = static_cast<unsigned char>(*p);
    return p + 1;
  }
  uint32_t result = 0;
  for (int i = 0; i < 5 && p < limit; ++i) {
    uint32_t byte = static_cast<unsigned char>(*p++);
    if (i == 4 && (byte & 0x80) != 0) return nullptr;
    result |= (byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

inline const char* decode_varint64(const char* p, const char* limit, uint64_t* v) {
  uint64_t result = 0;
  for (int i = 0; i < 10 && p < limit; ++i) {
    uint64_t byte = static_cast<unsigned char>(*p++);
    result |= (byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

// Hex form of a key for log lines: at most 32 bytes shown, the length appended when cut.
std::string key_for_log(std::string_view key);

}  // namespace corvane::engine::sst

#pragma once
// Ordering of the keys stored in table blocks. Internal keys (at least 8 bytes) compare by user
// key bytewise, then by sequence descending, then by type byte descending; when either key is
// shorter than 8 bytes the two compare as plain bytes. The type byte is taken as stored, so a
// key with an unknown type still has a place in the order.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/coding.h"

namespace corvane::engine::sst {

inline std::string_view user_key_of(std::string_view key) {
  return key.size() < 8 ? key : key.substr(0, key.size() - 8);
}

inline int compare_block_keys(std::string_view a, std::string_view b) {
  if (a.size() < 8 || b.size() < 8) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int c = a.substr(0, a.size() - 8).compare(b.substr(0, b.size() - 8));
  if (c != 0) return c < 0 ? -1 : 1;
  // Trailer bytes 0..6 hold the complemented sequence big-endian: ascending bytes mean
  // descending sequence. The type byte orders descending.
  uint64_t ta = decode_big_endian64(a.data() + a.size() - 8);
  uint64_t tb = decode_big_endian64(b.data() + b.size() - 8);
  uint64_t sa = ta >> 8, sb = tb >> 8;
  if (sa != sb) return sa < sb ? -1 : 1;
  uint8_t ya = static_cast<uint8_t>(ta), yb = static_cast<uint8_t>(tb);
  if (ya != yb) return ya > yb ? -1 : 1;
  return 0;
}

}  // namespace corvane::engine::sst

#include "engine/mem/internal_key.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/common/db_error.h"

namespace corvane::engine {

void append_internal_key(std::string* dst, std::string_view user_key, uint64_t sequence, ValueType type) {
  dst->append(user_key.data(), user_key.size());
  uint64_t inv = ~sequence;
  char b[8];
  for (int i = 0; i < 7; ++i) b[i] = static_cast<char>(inv >> (48 - 8 * i));
  b[7] = static_cast<char>(type);
  dst->append(b, 8);
}

std::string make_internal_key(std::string_view user_key, uint64_t sequence, ValueType type) {
  std::string s;
  s.reserve(user_key.size() + 8);
  append_internal_key(&s, user_key, sequence, type);
  return s;
}

Result<ParsedInternalKey> parse_internal_key(std::string_view ikey) {
  if (ikey.size() < 8) return DbError::corruption("internal key too short").to_status();
  const auto* t = reinterpret_cast<const unsigned char*>(ikey.data() + ikey.size() - 8);
  if (t[7] > kMaxValueType) return DbError::corruption("invalid value type").to_status();
  uint64_t inv = 0;
  for (int i = 0; i < 7; ++i) inv = (inv << 8) | t[i];
  ParsedInternalKey out;
  out.user_key = ikey.substr(0, ikey.size() - 8);
  out.sequence = ~inv & kMaxSequence;
  out.type = static_cast<ValueType>(t[7]);
  return out;
}

int compare_internal_keys(std::string_view a, std::string_view b) {
  auto pa = parse_internal_key(a);
  auto pb = parse_internal_key(b);
  if (!pa.ok() || !pb.ok()) {
    std::fprintf(stderr, "compare_internal_keys: undecodable internal key: %s\n",
                 std::string((!pa.ok() ? pa.status() : pb.status()).message()).c_str());
    std::abort();
  }
  return entry_order(pa->user_key, pa->sequence, static_cast<uint8_t>(pa->type), pb->user_key, pb->sequence,
                     static_cast<uint8_t>(pb->type));
}

void VecIterator::seek(std::string_view target) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), target,
                             [](const auto& e, std::string_view t) { return compare_internal_keys(e.first, t) < 0; });
  pos_ = static_cast<size_t>(it - entries_.begin());
}

}  // namespace corvane::engine

#include "engine/sst/block/block_handle.h"

#include <fmt/format.h>

#include "util/coding.h"

namespace corvane::engine::sst {

void BlockHandle::encode_to(std::string* dst) const {
  put_varint64(dst, offset);
  put_varint64(dst, size);
}

DbResult<BlockHandle> BlockHandle::decode_from(std::string_view in) {
  const char* p = in.data();
  const char* limit = p + in.size();
  BlockHandle h;
  p = decode_varint64(p, limit, &h.offset);
  if (p == nullptr) return DbError::corruption("bad block handle offset");
  p = decode_varint64(p, limit, &h.size);
  if (p == nullptr) return DbError::corruption("bad block handle size");
  return h;
}

const char* decode_varint32(const char* p, const char* limit, uint32_t* v) {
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

const char* decode_varint64(const char* p, const char* limit, uint64_t* v) {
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

std::string key_for_log(std::string_view key) {
  constexpr size_t kShown = 32;
  std::string out;
  size_t n = std::min(key.size(), kShown);
  out.reserve(n * 2 + 24);
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  if (key.size() > kShown) out += fmt::format("...({} bytes)", key.size());
  return out;
}

}  // namespace corvane::engine::sst

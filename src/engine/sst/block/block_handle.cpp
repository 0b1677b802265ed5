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

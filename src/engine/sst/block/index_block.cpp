#include "engine/sst/block/index_block.h"

#include "engine/sst/block/key_order.h"

namespace corvane::engine::sst {

namespace {

constexpr const char* kBadVarint = "bad varint32 in index block restart entry";

struct RawEntry {
  std::string_view key;
  const char* value_start;  // right after the key
  uint32_t value_len;
};

// Reads restart entry i; the error text when it cannot be read.
const char* read_entry(const Block& b, uint32_t i, RawEntry* out) {
  const char* base = b.contents().data();
  const char* limit = base + b.data_end();
  uint32_t off = b.restarts()[i];
  if (off >= b.data_end()) return kBadVarint;
  uint32_t shared, unshared, vlen;
  const char* p = decode_varint32(base + off, limit, &shared);
  if (p) p = decode_varint32(p, limit, &unshared);
  if (p) p = decode_varint32(p, limit, &vlen);
  if (p == nullptr) return kBadVarint;
  if (static_cast<uint64_t>(limit - p) < unshared) return "index block entry key overflow";
  *out = RawEntry{std::string_view(p, unshared), p + unshared, vlen};
  return nullptr;
}

}  // namespace

DbResult<std::optional<BlockHandle>> IndexBlock::find_block(const Block& index, std::string_view user_key) {
  if (index.restart_count() == 0 || index.data_end() == 0) return std::optional<BlockHandle>();
  uint32_t lo = 0, hi = index.restart_count();
  RawEntry e;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (const char* err = read_entry(index, mid, &e)) return DbError::corruption(err);
    if (user_key_of(e.key).compare(user_key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == index.restart_count()) return std::optional<BlockHandle>();
  if (const char* err = read_entry(index, lo, &e)) return DbError::corruption(err);
  const char* limit = index.contents().data() + index.data_end();
  if (static_cast<uint64_t>(limit - e.value_start) < e.value_len)
    return DbError::corruption("index block entry overflow");
  auto h = BlockHandle::decode_from(std::string_view(e.value_start, e.value_len));
  if (!h.ok()) return std::move(h).error();
  return std::optional<BlockHandle>(*h);
}

}  // namespace corvane::engine::sst

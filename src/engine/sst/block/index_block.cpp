#include "engine/sst/block/index_block.h"

#include <algorithm>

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

uint64_t IndexSearch::window_of(std::string_view user_key) const {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = common_.size() + i;
    w = (w << 8) | (at < user_key.size() ? static_cast<unsigned char>(user_key[at]) : 0u);
  }
  return w;
}

std::optional<IndexSearch> IndexSearch::build(const Block& index) {
  IndexSearch s;
  const uint32_t n = index.restart_count();
  if (index.data_end() == 0 || n == 0) return s;
  std::vector<std::string_view> users;
  users.reserve(n);
  RawEntry e;
  const char* limit = index.contents().data() + index.data_end();
  for (uint32_t i = 0; i < n; ++i) {
    if (read_entry(index, i, &e) != nullptr) return std::nullopt;
    if (static_cast<uint64_t>(limit - e.value_start) < e.value_len) return std::nullopt;
    auto h = BlockHandle::decode_from(std::string_view(e.value_start, e.value_len));
    if (!h.ok()) return std::nullopt;
    users.push_back(user_key_of(e.key));
    s.handles_.push_back(*h);
  }
  // Index keys ascend, so what the first and the last share, every key shares.
  const std::string_view first = users.front(), last = users.back();
  size_t common = 0;
  while (common < first.size() && common < last.size() && first[common] == last[common]) ++common;
  s.common_.assign(first.substr(0, common));
  s.windows_.reserve(n);
  s.key_offsets_.reserve(n + 1);
  for (std::string_view u : users) {
    s.windows_.push_back(s.window_of(u));
    s.key_offsets_.push_back(static_cast<uint32_t>(s.keys_.size()));
    s.keys_.append(u.substr(common));
  }
  s.key_offsets_.push_back(static_cast<uint32_t>(s.keys_.size()));
  return s;
}

std::optional<BlockHandle> IndexSearch::find(std::string_view user_key) const {
  const size_t n = handles_.size();
  // Against the shared prefix first: a key below it precedes every entry, one above it follows
  // them all.
  const size_t c = common_.size();
  if (const int cmp = user_key.substr(0, c).compare(common_); cmp < 0) {
    return n == 0 ? std::nullopt : std::optional<BlockHandle>(handles_[0]);
  } else if (cmp > 0) {
    return std::nullopt;
  }
  // Windows order the keys as the bytes do: a larger window means a larger key, an equal one
  // leaves the decision to the rest of the key.
  const uint64_t w = window_of(user_key);
  auto lo = std::lower_bound(windows_.begin(), windows_.end(), w);
  auto hi = std::upper_bound(lo, windows_.end(), w);
  size_t i = static_cast<size_t>(lo - windows_.begin());
  size_t j = static_cast<size_t>(hi - windows_.begin());
  const std::string_view rest = user_key.substr(c);
  while (i < j) {
    const size_t mid = i + (j - i) / 2;
    if (key(mid).compare(rest) < 0) {
      i = mid + 1;
    } else {
      j = mid;
    }
  }
  if (i == n) return std::nullopt;
  return handles_[i];
}

}  // namespace corvane::engine::sst

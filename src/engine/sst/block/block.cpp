#include "engine/sst/block/block.h"

#include <cstring>

#include "engine/sst/block/block_handle.h"
#include "engine/sst/block/key_order.h"
#include "util/coding.h"

namespace corvane::engine::sst {

namespace {

size_t common_prefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

ValueType type_of_key(std::string_view key) {
  if (key.size() < 8) return ValueType::Put;
  auto t = static_cast<uint8_t>(key.back());
  return t <= kMaxValueType ? static_cast<ValueType>(t) : ValueType::Put;
}

}  // namespace

BlockBuilder::BlockBuilder(uint32_t restart_interval) : restart_interval_(restart_interval == 0 ? 1 : restart_interval) {
  buffer_.reserve(kBlockBuilderInitialCapacity);
  last_key_.reserve(64);
  restarts_.push_back(0);
}

void BlockBuilder::add(std::string_view key, std::string_view value) {
  size_t shared = 0;
  if (counter_ < restart_interval_) {
    shared = last_key_.empty() ? 0 : common_prefix(last_key_, key);
  } else {
    restarts_.push_back(static_cast<uint32_t>(buffer_.size()));
    counter_ = 0;
  }
  put_varint32(&buffer_, static_cast<uint32_t>(shared));
  put_varint32(&buffer_, static_cast<uint32_t>(key.size() - shared));
  put_varint32(&buffer_, static_cast<uint32_t>(value.size()));
  buffer_.append(key.data() + shared, key.size() - shared);
  buffer_.append(value.data(), value.size());
  last_key_.assign(key.data(), key.size());
  ++counter_;
  ++entries_;
}

std::string_view BlockBuilder::finish() {
  if (!finished_) {
    for (uint32_t r : restarts_) put_fixed32(&buffer_, r);
    put_fixed32(&buffer_, static_cast<uint32_t>(restarts_.size()));
    finished_ = true;
  }
  return buffer_;
}

void BlockBuilder::reset() {
  buffer_.clear();
  restarts_.clear();
  restarts_.push_back(0);
  last_key_.clear();
  counter_ = 0;
  entries_ = 0;
  finished_ = false;
}

const char* decode_entry(const char* p, const char* limit, uint32_t* shared, uint32_t* unshared,
                         uint32_t* value_len) {
  p = decode_varint32(p, limit, shared);
  if (p == nullptr) return nullptr;
  p = decode_varint32(p, limit, unshared);
  if (p == nullptr) return nullptr;
  p = decode_varint32(p, limit, value_len);
  if (p == nullptr) return nullptr;
  if (static_cast<uint64_t>(limit - p) < uint64_t{*unshared} + *value_len) return nullptr;
  return p;
}

DbResult<BlockPtr> Block::make(std::string contents) {
  const size_t len = contents.size();
  if (len < 4) return DbError::corruption("block too small");
  uint32_t count = decode_fixed32(contents.data() + len - 4);
  if (count == 0) return DbError::corruption("block has zero restart points");
  if (len < 4ull * count + 4) return DbError::corruption("bad restart array");
  const uint32_t data_end = static_cast<uint32_t>(len - 4ull * (count + 1));
  std::vector<uint32_t> restarts(count);
  const char* base = contents.data();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = decode_fixed32(base + data_end + 4ull * i);
    if (off > data_end || (i == 0 && off != 0)) return DbError::corruption("restart offset out of range");
    restarts[i] = off;
  }
  for (uint32_t off : restarts) {
    if (off == data_end) continue;
    const char* limit = base + data_end;
    uint32_t shared, unshared, vlen;
    const char* p = decode_varint32(base + off, limit, &shared);
    if (p) p = decode_varint32(p, limit, &unshared);
    if (p) p = decode_varint32(p, limit, &vlen);
    if (p == nullptr) return DbError::corruption("bad varint32 in restart entry header");
    if (shared != 0) return DbError::corruption("restart entry has non-zero shared prefix");
    if (static_cast<uint64_t>(limit - p) < uint64_t{unshared} + vlen)
      return DbError::corruption("restart entry overflows entries region");
  }
  return BlockPtr(new Block(std::move(contents), std::move(restarts), data_end));
}

namespace {

// Forward scan shared by the point lookups: from restart `start`, the first entry whose key
// (as `project` sees it) is not less than `want`; returns its full key and value.
template <typename Project>
std::optional<std::pair<std::string, std::string_view>> scan_from(const Block& b, uint32_t start,
                                                                   std::string_view want, Project project) {
  const char* base = b.contents().data();
  const char* limit = base + b.data_end();
  const char* p = base + start;
  std::string key;
  while (p < limit) {
    uint32_t shared, unshared, vlen;
    const char* q = decode_entry(p, limit, &shared, &unshared, &vlen);
    if (q == nullptr) return std::nullopt;
    key.resize(std::min<size_t>(shared, key.size()));
    key.append(q, unshared);
    std::string_view value(q + unshared, vlen);
    p = q + unshared + vlen;
    if (project(key).compare(want) >= 0) return std::make_pair(std::move(key), value);
  }
  return std::nullopt;
}

// Key of restart entry i (restart entries store whole keys); nullopt when not decodable.
std::optional<std::string_view> restart_entry_key(const Block& b, uint32_t i) {
  const char* base = b.contents().data();
  const char* limit = base + b.data_end();
  uint32_t off = b.restarts()[i];
  if (off >= b.data_end()) return std::nullopt;
  uint32_t shared, unshared, vlen;
  const char* q = decode_entry(base + off, limit, &shared, &unshared, &vlen);
  if (q == nullptr) return std::nullopt;
  return std::string_view(q, unshared);
}

template <typename Project>
uint32_t lookup_start(const Block& b, std::string_view want, Project project) {
  uint32_t lo = 0, hi = b.restart_count();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    auto k = restart_entry_key(b, mid);
    if (k && project(*k).compare(want) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 ? lo - 1 : 0;
}

}  // namespace

std::optional<std::pair<ValueType, std::string>> Block::get_user_key(std::string_view user_key) const {
  auto project = [](std::string_view k) { return user_key_of(k); };
  uint32_t r = lookup_start(*this, user_key, project);
  auto found = scan_from(*this, restarts_[r], user_key, project);
  if (!found || user_key_of(found->first) != user_key) return std::nullopt;
  return std::make_pair(type_of_key(found->first), std::string(found->second));
}

std::optional<std::string> Block::get_exact(std::string_view key) const {
  auto project = [](std::string_view k) { return k; };
  uint32_t r = lookup_start(*this, key, project);
  auto found = scan_from(*this, restarts_[r], key, project);
  if (!found || found->first != key) return std::nullopt;
  return std::string(found->second);
}

bool DataBlockIter::parse_next() {
  const char* base = block_->contents().data();
  const char* limit = base + block_->data_end();
  if (next_ >= block_->data_end()) {
    valid_ = false;
    return false;
  }
  uint32_t shared, unshared, vlen;
  const char* q = decode_entry(base + next_, limit, &shared, &unshared, &vlen);
  if (q == nullptr) {
    valid_ = false;
    return false;
  }
  key_.resize(std::min<size_t>(shared, key_.size()));
  key_.append(q, unshared);
  value_start_ = static_cast<uint32_t>(q + unshared - base);
  value_end_ = value_start_ + vlen;
  next_ = value_end_;
  valid_ = true;
  return true;
}

void DataBlockIter::seek_to_first() {
  key_.clear();
  next_ = 0;
  parse_next();
}

void DataBlockIter::next() {
  if (valid_) parse_next();
}

std::optional<std::string_view> DataBlockIter::restart_key(uint32_t index) const {
  return restart_entry_key(*block_, index);
}

void DataBlockIter::seek(std::string_view target) {
  uint32_t lo = 0, hi = block_->restart_count();
  while (lo + 1 < hi) {
    uint32_t mid = (lo + hi) / 2;
    auto k = restart_key(mid);
    if (k && compare_block_keys(*k, target) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  key_.clear();
  next_ = block_->restarts()[lo];
  while (parse_next()) {
    if (compare_block_keys(key_, target) >= 0) return;
  }
}

}  // namespace corvane::engine::sst

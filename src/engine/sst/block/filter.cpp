#include "engine/sst/block/filter.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <xxhash.h>

#include "util/coding.h"

namespace corvane::engine::sst {

namespace {

uint32_t probe_count(uint32_t bits_per_key) {
  double k = std::round(static_cast<double>(bits_per_key) * 0.69);
  int64_t ki = k >= static_cast<double>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int64_t>(k);
  if (ki < 1) ki = 1;
  if (ki > 30) ki = 30;
  return static_cast<uint32_t>(ki);
}

inline uint32_t key_hash(std::string_view key) {
  return static_cast<uint32_t>(XXH3_64bits(key.data(), key.size()));
}

}  // namespace

std::string BloomFilterPolicy::debug_string() const {
  return fmt::format("BloomFilterPolicy {{ bits_per_key: {}, k: {} }}", bits_per_key_, k_);
}

std::string BloomFilterPolicy::create_filter(const std::vector<std::string_view>& keys) const {
  const uint32_t k = probe_count(bits_per_key_);
  uint64_t bits = uint64_t{bits_per_key_} * std::max<uint64_t>(keys.size(), 1);
  if (bits < 65) {
    bits = 64;
  } else {
    bits = (bits + 7) / 8 * 8;
  }
  std::string out(bits / 8, '\0');
  auto* array = reinterpret_cast<unsigned char*>(out.data());
  for (std::string_view key : keys) {
    uint32_t h = key_hash(key);
    const uint32_t delta = (h >> 17) | (h << 15);
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t pos = h % bits;
      array[pos / 8] |= static_cast<unsigned char>(1u << (pos % 8));
      h += delta;
    }
  }
  out.push_back(static_cast<char>(k));
  return out;
}

bool BloomFilterPolicy::key_may_match(std::string_view key, std::string_view filter) const {
  const size_t len = filter.size();
  if (len < 2) return true;
  const uint32_t k = static_cast<unsigned char>(filter.back());
  if (k > 30) return true;
  const uint64_t bits = (len - 1) * 8;
  const auto* array = reinterpret_cast<const unsigned char*>(filter.data());
  uint32_t h = key_hash(key);
  const uint32_t delta = (h >> 17) | (h << 15);
  for (uint32_t j = 0; j < k; ++j) {
    uint64_t pos = h % bits;
    if ((array[pos / 8] & (1u << (pos % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

std::shared_ptr<const FilterPolicy> default_filter_policy() {
  static const auto policy = std::make_shared<const BloomFilterPolicy>(10, 6);
  return policy;
}

FilterBlockBuilder::FilterBlockBuilder(std::shared_ptr<const FilterPolicy> policy) : policy_(std::move(policy)) {
  keys_.reserve(4096);
  starts_.reserve(64);
}

void FilterBlockBuilder::start_block(uint64_t block_offset) {
  const uint64_t index = block_offset >> kFilterBaseLg;
  while (filter_offsets_.size() < index) generate_filter();
}

void FilterBlockBuilder::add_key(std::string_view user_key) {
  starts_.push_back(static_cast<uint32_t>(keys_.size()));
  keys_.append(user_key.data(), user_key.size());
}

void FilterBlockBuilder::generate_filter() {
  filter_offsets_.push_back(static_cast<uint32_t>(result_.size()));
  if (starts_.empty()) return;
  std::vector<std::string_view> keys;
  keys.reserve(starts_.size());
  for (size_t i = 0; i < starts_.size(); ++i) {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : keys_.size();
    keys.emplace_back(keys_.data() + starts_[i], end - starts_[i]);
  }
  result_ += policy_->create_filter(keys);
  keys_.clear();
  starts_.clear();
}

std::string FilterBlockBuilder::finish() {
  if (!starts_.empty()) generate_filter();
  const auto array_offset = static_cast<uint32_t>(result_.size());
  for (uint32_t off : filter_offsets_) put_fixed32(&result_, off);
  put_fixed32(&result_, array_offset);
  result_.push_back(static_cast<char>(kFilterBaseLg));
  return std::move(result_);
}

DbResult<std::shared_ptr<const FilterBlockReader>> FilterBlockReader::make(std::shared_ptr<const FilterPolicy> policy,
                                                                         std::string contents) {
  const size_t len = contents.size();
  if (len <= 4) return DbError::corruption("filter block too small");
  const uint32_t array_offset = decode_fixed32(contents.data() + len - 5);
  if (array_offset > len - 5) return DbError::corruption("filter block offset array start out of range");
  std::shared_ptr<FilterBlockReader> r(new FilterBlockReader());
  r->base_lg_ = static_cast<uint8_t>(contents[len - 1]);
  for (size_t pos = array_offset; pos + 4 <= len - 1; pos += 4) {
    uint32_t off = decode_fixed32(contents.data() + pos);
    if (off > array_offset) return DbError::corruption("filter block offset out of range");
    if (!r->offsets_.empty() && off < r->offsets_.back())
      return DbError::corruption("filter block offsets not monotonic");
    r->offsets_.push_back(off);
  }
  r->policy_ = std::move(policy);
  r->contents_ = std::move(contents);
  return std::shared_ptr<const FilterBlockReader>(std::move(r));
}

bool FilterBlockReader::key_may_match(uint64_t block_offset, std::string_view user_key) const {
  const uint64_t i = base_lg_ >= 64 ? 0 : block_offset >> base_lg_;
  if (i + 1 < offsets_.size()) {
    uint32_t start = offsets_[i], limit = offsets_[i + 1];
    if (start <= limit && limit <= contents_.size()) {
      return policy_->key_may_match(user_key, std::string_view(contents_).substr(start, limit - start));
    }
  }
  return true;
}

}  // namespace corvane::engine::sst

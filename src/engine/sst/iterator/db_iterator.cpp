#include "engine/sst/iterator/db_iterator.h"

#include <algorithm>

#include "engine/sst/block/key_order.h"

namespace corvane::engine::sst {

void VecIterator::seek(std::string_view user_key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), user_key,
                             [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
  pos_ = it == entries_.end() ? -1 : static_cast<int64_t>(it - entries_.begin());
}

std::optional<std::string_view> VecIterator::key() const {
  if (!valid()) return std::nullopt;
  return entries_[static_cast<size_t>(pos_)].first;
}

std::optional<std::string_view> VecIterator::value() const {
  if (!valid()) return std::nullopt;
  return entries_[static_cast<size_t>(pos_)].second;
}

DbStatus VecIterator::next() {
  if (valid()) ++pos_;
  return DbStatus();
}

DbStatus VecIterator::prev() {
  if (valid()) --pos_;
  return DbStatus();
}

void EntryVecIterator::seek(std::string_view target) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), target, [](const auto& e, std::string_view t) {
    return compare_block_keys(e.first, t) < 0;
  });
  pos_ = static_cast<size_t>(it - entries_.begin());
}

}  // namespace corvane::engine::sst

#include "engine/sst/iterator/level_iterator.h"

#include <algorithm>

#include "engine/sst/block/key_order.h"
#include "engine/sst/iterator/two_level_iterator.h"

namespace corvane::engine::sst {

LevelIterator::LevelIterator(std::vector<File> files, std::optional<uint64_t> readahead_max)
    : files_(std::move(files)), readahead_max_(readahead_max) {}

void LevelIterator::open(size_t index) {
  index_ = index;
  if (index >= files_.size()) {
    child_.reset();
    return;
  }
  child_ = std::make_unique<TwoLevelIterator>(files_[index].table, readahead_max_);
}

void LevelIterator::skip_exhausted() {
  // A child that stopped on an error stays, so that status() reports it and the scan ends.
  while (child_ != nullptr && !child_->valid() && child_->status().ok()) {
    open(index_ + 1);
    if (child_ != nullptr) child_->seek_to_first();
  }
}

void LevelIterator::seek_to_first() {
  open(0);
  if (child_ != nullptr) child_->seek_to_first();
  skip_exhausted();
}

void LevelIterator::seek(std::string_view target) {
  // The first file whose largest key is not below the target holds the first entry at or after
  // it, if any file does.
  auto it = std::partition_point(files_.begin(), files_.end(),
                                 [&](const File& f) { return compare_block_keys(f.meta->largest_key, target) < 0; });
  open(static_cast<size_t>(it - files_.begin()));
  if (child_ != nullptr) child_->seek(target);
  skip_exhausted();
}

void LevelIterator::next() {
  if (!valid()) return;
  child_->next();
  skip_exhausted();
}

std::vector<size_t> disjoint_runs(const std::vector<std::shared_ptr<const FileMetaData>>& files) {
  std::vector<size_t> runs;
  std::string_view last_largest;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileMetaData& f = *files[i];
    if (!runs.empty() && user_key_of(last_largest) < user_key_of(f.smallest_key)) {
      ++runs.back();
    } else {
      runs.push_back(1);
    }
    last_largest = f.largest_key;
  }
  return runs;
}

}  // namespace corvane::engine::sst

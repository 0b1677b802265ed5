#include "engine/sst/iterator/two_level_iterator.h"

namespace corvane::engine::sst {

TwoLevelIterator::TwoLevelIterator(std::shared_ptr<const Table> table, std::optional<uint64_t> readahead_max)
    : table_(std::move(table)), index_(table_->index_block()) {
  if (readahead_max) readahead_ = std::make_unique<ReadaheadState>(*readahead_max);
}

void TwoLevelIterator::init_data_block() {
  if (!index_.valid()) {
    data_.reset();
    valid_ = false;
    return;
  }
  std::unique_ptr<InternalIterator> it;
  auto h = BlockHandle::decode_from(index_.value());
  if (h.ok()) {
    auto block = readahead_ ? table_->read_block_readahead(*h, *readahead_) : table_->read_block(*h);
    if (block.ok()) it = std::make_unique<DataBlockIter>(std::move(*block));
  }
  if (!it) it = std::make_unique<EmptyIterator>();
  it->seek_to_first();
  if (it->valid()) {
    data_ = std::move(it);
    valid_ = true;
  } else {
    data_.reset();
    valid_ = false;
  }
}

void TwoLevelIterator::skip_forward() {
  for (;;) {
    if (data_ && data_->valid()) {
      valid_ = true;
      return;
    }
    index_.next();
    if (!index_.valid()) break;
    init_data_block();
    if (valid_) return;
  }
  data_.reset();
  valid_ = false;
}

void TwoLevelIterator::seek_to_first() {
  index_.seek_to_first();
  if (index_.valid()) {
    init_data_block();
    if (!valid_) skip_forward();
  } else {
    data_.reset();
    valid_ = false;
  }
}

void TwoLevelIterator::seek(std::string_view target) {
  index_.seek(target);
  if (!index_.valid()) {
    data_.reset();
    valid_ = false;
    return;
  }
  init_data_block();
  if (valid_) {
    data_->seek(target);
    if (data_->valid()) return;
  }
  skip_forward();
}

void TwoLevelIterator::next() {
  if (!valid_) return;
  data_->next();
  if (data_->valid()) return;
  skip_forward();
}

}  // namespace corvane::engine::sst

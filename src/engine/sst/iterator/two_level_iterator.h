#pragma once
// One forward iterator over every entry of a table: the index block picks data blocks, a block
// iterator walks each. Unreadable blocks are skipped silently.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/sst/block/block.h"
#include "engine/sst/block/internal_iterator.h"
#include "engine/sst/table.h"

namespace corvane::engine::sst {

class TwoLevelIterator final : public InternalIterator {
 public:
  // readahead_max: the largest read-ahead window, or nullopt for plain cached reads.
  explicit TwoLevelIterator(std::shared_ptr<const Table> table, std::optional<uint64_t> readahead_max = std::nullopt);
  bool valid() const override { return valid_; }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return data_->key(); }
  std::string_view value() const override { return data_->value(); }

 private:
  void init_data_block();
  void skip_forward();

  std::unique_ptr<ReadaheadState> readahead_;
  std::shared_ptr<const Table> table_;
  DataBlockIter index_;
  std::unique_ptr<InternalIterator> data_;
  bool valid_ = false;
};

}  // namespace corvane::engine::sst

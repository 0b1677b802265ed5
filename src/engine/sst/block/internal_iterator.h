#pragma once
// The cursor interface shared by every iterator over internal entries: block iterators, table
// iterators, memtable copies and the merging iterator's children.
#include <string_view>

namespace corvane::engine::sst {

class InternalIterator {
 public:
  virtual ~InternalIterator() = default;
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  // First entry whose key is not less than target.
  virtual void seek(std::string_view target) = 0;
  virtual void next() = 0;
  // Only while valid(); the bytes stay good until the next movement.
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
};

// Never valid.
class EmptyIterator final : public InternalIterator {
 public:
  bool valid() const override { return false; }
  void seek_to_first() override {}
  void seek(std::string_view) override {}
  void next() override {}
  std::string_view key() const override { return {}; }
  std::string_view value() const override { return {}; }
};

}  // namespace corvane::engine::sst

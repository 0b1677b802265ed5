#pragma once
// The user-facing iterator of a column family and its simple implementations, plus the sorted
// entry list used as an iterator child for memtable copies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/sst/block/internal_iterator.h"

namespace corvane::engine::sst {

class DbIterator {
 public:
  virtual ~DbIterator() = default;
  virtual void seek_to_first() = 0;
  virtual void seek_to_last() = 0;
  virtual void seek(std::string_view user_key) = 0;
  virtual bool valid() const = 0;
  // Nothing when not valid.
  virtual std::optional<std::string_view> key() const = 0;
  virtual std::optional<std::string_view> value() const = 0;
  virtual DbStatus next() = 0;
  virtual DbStatus prev() = 0;
  virtual DbStatus status() const = 0;
};

// An owned, sorted list of (user key, value) pairs.
class VecIterator final : public DbIterator {
 public:
  explicit VecIterator(std::vector<std::pair<std::string, std::string>> entries = {})
      : entries_(std::move(entries)) {}
  void seek_to_first() override { pos_ = entries_.empty() ? -1 : 0; }
  void seek_to_last() override { pos_ = static_cast<int64_t>(entries_.size()) - 1; }
  void seek(std::string_view user_key) override;
  bool valid() const override { return pos_ >= 0 && pos_ < static_cast<int64_t>(entries_.size()); }
  std::optional<std::string_view> key() const override;
  std::optional<std::string_view> value() const override;
  DbStatus next() override;
  DbStatus prev() override;
  DbStatus status() const override { return DbStatus(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  int64_t pos_ = -1;
};

// Never valid; reports its error from next, prev and status.
class ErrorIterator final : public DbIterator {
 public:
  explicit ErrorIterator(std::string text) : text_(std::move(text)) {}
  void seek_to_first() override {}
  void seek_to_last() override {}
  void seek(std::string_view) override {}
  bool valid() const override { return false; }
  std::optional<std::string_view> key() const override { return std::nullopt; }
  std::optional<std::string_view> value() const override { return std::nullopt; }
  DbStatus next() override { return DbError::io(text_); }
  DbStatus prev() override { return DbError::io(text_); }
  DbStatus status() const override { return DbError::io(text_); }

 private:
  std::string text_;
};

// An owned, sorted list of (internal key, value) pairs, as an iterator child.
class EntryVecIterator final : public InternalIterator {
 public:
  explicit EntryVecIterator(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}
  bool valid() const override { return pos_ && *pos_ < entries_.size(); }
  void seek_to_first() override {
    if (entries_.empty()) {
      pos_.reset();
    } else {
      pos_ = 0;
    }
  }
  void seek(std::string_view target) override;
  void next() override {
    if (pos_) ++*pos_;
  }
  std::string_view key() const override { return entries_[*pos_].first; }
  std::string_view value() const override { return entries_[*pos_].second; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::optional<size_t> pos_;
};

}  // namespace corvane::engine::sst

#pragma once
// One iterator over a run of table files whose user-key ranges are sorted and disjoint (the
// files of a level above 0, or any such run of a version's file list): the files are opened as
// readers up front, but only the file under the cursor has a table iterator, so a seek reads one
// file's blocks and a merge over many files keeps one child per run instead of one per file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/sst/block/internal_iterator.h"
#include "engine/sst/file_meta.h"
#include "engine/sst/table.h"

namespace corvane::engine::sst {

class LevelIterator final : public InternalIterator {
 public:
  struct File {
    std::shared_ptr<const FileMetaData> meta;
    std::shared_ptr<const Table> table;
  };
  // files: in key order, disjoint by user key. readahead_max as for TwoLevelIterator.
  LevelIterator(std::vector<File> files, std::optional<uint64_t> readahead_max);
  bool valid() const override { return child_ != nullptr && child_->valid(); }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return child_->key(); }
  std::string_view value() const override { return child_->value(); }
  DbStatus status() const override { return child_ != nullptr ? child_->status() : DbStatus(); }

 private:
  void open(size_t index);
  // Moves to the first entry of the following files while the current one is used up.
  void skip_exhausted();

  std::vector<File> files_;
  std::optional<uint64_t> readahead_max_;
  size_t index_ = 0;
  std::unique_ptr<InternalIterator> child_;
};

// Splits a file list into runs that a LevelIterator can walk: each run is a stretch of
// consecutive files, each starting at a user key above the previous one's largest. Returns the
// run lengths, in order; they add up to files.size().
std::vector<size_t> disjoint_runs(const std::vector<std::shared_ptr<const FileMetaData>>& files);

}  // namespace corvane::engine::sst

#pragma once
// The ordered view of one column family at a read bound: merges child iterators over internal
// entries and resolves each user key's entries (deletes, expiry, merge operands) into at most one
// visible value. Forward-only: seek_to_last and prev are refused with an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/internal_iterator.h"
#include "engine/sst/iterator/db_iterator.h"
#include "engine/sst/iterator/merge_operator.h"

namespace corvane::engine::sst {

inline constexpr uint64_t kReadAll = UINT64_MAX;

// A heap-free merge of children: the current child holds the smallest internal key, ties going
// to the earlier child. An entry whose internal key equals the one just consumed (the same entry
// reachable through two children, e.g. a memtable copy and its flushed table) is skipped.
class ChildMerger {
 public:
  explicit ChildMerger(std::vector<std::unique_ptr<InternalIterator>> children);
  void seek_to_first();
  void seek(std::string_view target);
  bool valid() const { return current_ >= 0; }
  std::string_view key() const { return children_[static_cast<size_t>(current_)]->key(); }
  std::string_view value() const { return children_[static_cast<size_t>(current_)]->value(); }
  // Moves past the current entry and every duplicate of it.
  void advance();
  // Advances while the current entry parses to `user_key`; stops at an entry that does not parse.
  void skip_user_key(std::string_view user_key);
  size_t child_count() const { return children_.size(); }

 private:
  void select_current();

  std::vector<std::unique_ptr<InternalIterator>> children_;
  int current_ = -1;
  std::string last_;
};

// The outcome of one user key at a read bound: its value, or nothing when its newest visible state
// is a deletion (a Delete, an expired TTL value, or a merge that yields nothing).
struct Resolution {
  std::string user_key;
  std::optional<std::string> value;
  uint64_t sequence = 0;  // of the entry that decided it (for a merge: its newest operand)
};

// Walks the merged children user key by user key and resolves each one by the read rules:
// entries above the bound and unparsable keys are skipped; Put and live PutWithTTL give their
// value (TTL prefix stripped); Delete and expired PutWithTTL hide every older entry; merge
// operands fold onto the newest base with the operator, or without one the newest operand wins.
class EntryResolver {
 public:
  EntryResolver(std::vector<std::unique_ptr<InternalIterator>> children, uint64_t snapshot,
                std::shared_ptr<const MergeOperator> merge_operator, uint64_t now_ms = 0);
  void seek_to_first() { merger_.seek_to_first(); }
  void seek(std::string_view internal_target) { merger_.seek(internal_target); }
  // The next user key with at least one visible entry; false when the children are exhausted.
  bool next(Resolution* out);

 private:
  void resolve_merge(const ParsedInternalKey& first, Resolution* out);
  uint64_t now() const;

  ChildMerger merger_;
  uint64_t snapshot_;
  std::shared_ptr<const MergeOperator> merge_operator_;
  uint64_t fixed_now_;
};

class MergingIterator final : public DbIterator {
 public:
  MergingIterator(std::vector<std::unique_ptr<InternalIterator>> children, uint64_t snapshot,
                  std::shared_ptr<const MergeOperator> merge_operator, uint64_t now_ms = 0);
  void seek_to_first() override;
  // Not supported by the forward-only merge: the iterator becomes invalid and status() fails.
  void seek_to_last() override;
  void seek(std::string_view user_key) override;
  bool valid() const override { return valid_; }
  std::optional<std::string_view> key() const override;
  std::optional<std::string_view> value() const override;
  DbStatus next() override;
  // Not supported: fails with InvalidArgument and leaves the iterator invalid.
  DbStatus prev() override;
  DbStatus status() const override;
  uint64_t sequence() const { return sequence_; }

 private:
  void find_next_user_entry();

  EntryResolver resolver_;
  std::string key_;
  std::string value_;
  uint64_t sequence_ = 0;
  bool valid_ = false;
  std::optional<std::string> unsupported_;
};

}  // namespace corvane::engine::sst

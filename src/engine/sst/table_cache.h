#pragma once
// Open table readers shared by the whole database, bounded by a count, and the rule that turns
// a file number into a path.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/db_error.h"
#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/file_meta.h"
#include "engine/sst/table.h"

namespace corvane::engine::sst {

// "000042.sst", "1234567.gsst".
std::string table_file_name(uint64_t number, bool is_graph);
// "cf-000007".
std::string cf_dir_name(uint32_t cf_id);
// sst_dir[/cf_dir]/name.
std::string table_file_path_in(const std::string& sst_dir, uint64_t number, bool is_graph,
                               const std::optional<std::string>& cf_dir);
// With a column-family directory: the file there if it exists, else the one directly in sst_dir
// if that exists, else the column-family path.
std::string table_file_path(const std::string& sst_dir, uint64_t number, bool is_graph,
                            const std::optional<std::string>& cf_dir);

// The reader of a table for one read: the reader pinned by the file record, or one held here.
struct TableRef {
  const Table* table = nullptr;
  std::shared_ptr<Table> hold;
  const Table* operator->() const { return table; }
  const Table& operator*() const { return *table; }
};

class TableCache {
 public:
  TableCache(std::string table_dir, std::shared_ptr<BlockCache> block_cache,
             std::shared_ptr<const FilterPolicy> filter_policy, uint64_t capacity);

  DbResult<std::shared_ptr<Table>> find_table(const FileMetaData& file, const std::optional<std::string>& cf_dir);
  DbResult<std::shared_ptr<Table>> find_table_by_number(uint64_t number);
  // The reader for a point read of a live file. The first read pins the reader to the file
  // record (while fewer readers than the cache capacity are pinned), so later reads take no lock
  // and touch no shared count; the reader then stays open as long as the record lives.
  DbResult<TableRef> reader_for(const FileMetaData& file, const std::optional<std::string>& cf_dir);
  // The same as a shared reference, for readers that may outlive the record (iterators).
  DbResult<std::shared_ptr<Table>> shared_reader_for(const FileMetaData& file, const std::optional<std::string>& cf_dir);
  // Readers pinned to file records and still open.
  uint64_t pinned_count() const { return pinned_->load(std::memory_order_relaxed); }
  std::shared_ptr<Table> evict(uint64_t number);
  void retain_live(const std::unordered_set<uint64_t>& numbers);

  size_t size() const;
  bool contains(uint64_t number) const;
  const std::shared_ptr<BlockCache>& block_cache() const { return block_cache_; }

 private:
  struct Entry {
    std::shared_ptr<Table> table;
    std::atomic<uint64_t> stamp;
  };
  DbResult<std::shared_ptr<Table>> find(uint64_t number, const std::string& path);
  void touch(Entry& e) const;

  std::string table_dir_;
  std::shared_ptr<BlockCache> block_cache_;
  std::shared_ptr<const FilterPolicy> filter_policy_;
  uint64_t capacity_;
  std::atomic<uint64_t> clock_{0};
  std::shared_ptr<std::atomic<uint64_t>> pinned_ = std::make_shared<std::atomic<uint64_t>>(0);
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> tables_;
};

}  // namespace corvane::engine::sst

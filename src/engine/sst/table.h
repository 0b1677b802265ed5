#pragma once
// The open, read-only view of one table file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/block/block.h"
#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/block_handle.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/format.h"

namespace corvane::engine::sst {

// A file read by offset (no shared position).
class RandomAccessFile {
 public:
  static DbResult<std::shared_ptr<RandomAccessFile>> open(const std::string& path);
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  // Exactly n bytes at offset; a short read is an Io error.
  DbResult<std::string> read(uint64_t offset, size_t n) const;
  DbStatus read_into(uint64_t offset, size_t n, std::string* out) const;
  // Current length from the file system.
  DbResult<uint64_t> size() const;
  // Length when the file was opened. Table files never change once written, so block reads
  // check their bounds against this instead of asking the file system each time.
  uint64_t size_at_open() const { return size_at_open_; }
  const std::string& path() const { return path_; }

 private:
  RandomAccessFile(int fd, std::string path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_at_open_(size) {}
  int fd_;
  std::string path_;
  uint64_t size_at_open_;
};

// Sequential-read state of one iterator.
struct ReadaheadState {
  explicit ReadaheadState(uint64_t max_window) : max_window(max_window) {}
  std::string window;
  uint64_t window_start = 0;
  uint64_t window_len = 0;
  uint64_t next_expected = 0;
  uint64_t max_window;
  uint64_t unserved = 0;
  uint8_t run = 0;
};

// Reads a block's stored bytes and trailer, checks bounds and CRC, decompresses.
DbResult<std::string> read_block_contents(const RandomAccessFile& file, const BlockHandle& handle);

using TableEntry = std::pair<ValueType, std::string>;

class Table {
 public:
  // Opens a table; `cache_id` (the file number) keys its blocks in `block_cache`. With a filter
  // policy the table's filter is loaded when present.
  static DbResult<std::shared_ptr<Table>> open(uint64_t cache_id, const std::string& path,
                                               std::shared_ptr<BlockCache> block_cache,
                                               std::shared_ptr<const FilterPolicy> filter_policy);

  // The newest entry of the user key in this table, whatever its sequence.
  DbResult<std::optional<TableEntry>> get(std::string_view user_key) const;
  DbResult<std::vector<std::optional<TableEntry>>> multi_get(const std::vector<std::string_view>& user_keys) const;

  DbResult<BlockPtr> read_block(const BlockHandle& handle) const;
  DbResult<BlockPtr> read_block_readahead(const BlockHandle& handle, ReadaheadState& state) const;

  const std::string& path() const { return path_; }
  const BlockPtr& index_block() const { return index_; }
  uint64_t cache_id() const { return cache_id_; }
  uint64_t file_len() const { return file_len_; }
  bool has_filter() const { return filter_ != nullptr; }
  // Data blocks read from the file (not from the cache) so far.
  uint64_t data_block_reads() const { return block_reads_.load(std::memory_order_relaxed); }
  // Whether a file record holds this reader open (see TableCache::reader_for).
  bool pinned() const { return pinned_.load(std::memory_order_relaxed); }
  void set_pinned(bool on) const { pinned_.store(on, std::memory_order_relaxed); }
  // Marks the reader pinned when no record pins it yet; false when one already does.
  bool try_set_pinned() const {
    bool expected = false;
    return pinned_.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

 private:
  Table() = default;
  DbResult<BlockPtr> finish_block(uint64_t offset, DbResult<std::string> contents) const;
  bool filter_rejects(const BlockHandle& h, std::string_view user_key) const;
  DbResult<std::optional<BlockHandle>> find_data_block(std::string_view user_key) const;

  std::string path_;
  BlockPtr index_;
  std::optional<IndexSearch> index_search_;  // the index laid out for point lookups
  std::shared_ptr<RandomAccessFile> file_;
  std::shared_ptr<BlockCache> cache_;
  uint64_t cache_id_ = 0;
  std::shared_ptr<const FilterBlockReader> filter_;
  std::shared_ptr<const FilterPolicy> policy_;
  uint64_t file_len_ = 0;
  mutable std::atomic<uint64_t> block_reads_{0};
  mutable std::atomic<bool> pinned_{false};
};

// Reads the footer of a file of length `file_len`. Errors: "file too short to be an sstable",
// the footer decoding errors, and the bounds errors for "metaindex" and "index".
DbResult<Footer> read_footer(const RandomAccessFile& file, uint64_t file_len);

// The filter entry of the metaindex for the policy; "bad filter block handle" when malformed.
DbResult<std::optional<BlockHandle>> find_filter_handle(const BlockPtr& metaindex, const FilterPolicy& policy);
DbResult<std::optional<BlockHandle>> find_legacy_filter_handle(const Block& metaindex);

enum class FileHashOutcome { Ok, Legacy, Corrupt };
// Checks the whole-file hash record of a table file of `length` bytes: Legacy when the file has
// no record, Corrupt when the record does not match. Read errors are returned.
DbResult<FileHashOutcome> verify_sst_file_hash(const RandomAccessFile& file, uint64_t length);

}  // namespace corvane::engine::sst

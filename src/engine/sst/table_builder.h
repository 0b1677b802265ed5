#pragma once
// Writes a sorted stream of internal-key entries as one table file and describes the result.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <xxhash.h>

#include "engine/common/db_error.h"
#include "engine/log/file.h"
#include "engine/sst/atomic_write.h"
#include "engine/sst/block/block.h"
#include "engine/sst/block/block_handle.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/file_meta.h"
#include "engine/sst/format.h"

namespace corvane::engine::sst {

inline constexpr uint32_t kDefaultBlockSize = 16384;
inline constexpr uint32_t kDefaultRestartInterval = 16;
inline constexpr size_t kTableWriteBuffer = 4194304;

class TableBuilder {
 public:
  TableBuilder(uint64_t file_number, std::unique_ptr<WritableFile> writer, uint32_t block_size,
               uint32_t restart_interval, std::unique_ptr<FilterBlockBuilder> filter, CompressionType compression);
  ~TableBuilder();
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // Keys must come in internal-key order; an exact repeat of the last key is dropped.
  // Errors: InvalidKeyOrder "Keys must be added in order", Io, Corruption.
  DbStatus add(std::string_view key, std::string_view value);
  // Closes and writes the current data block whose last key is `last_key`.
  DbStatus flush_data_block(std::string_view last_key);
  // Writes the remaining pieces; returns the file record and the (unflushed) writer.
  // Errors: EmptyTable "smallest key is none" when nothing was added, Io, Corruption.
  DbResult<std::pair<FileMetaData, std::unique_ptr<WritableFile>>> finish() &&;

  uint64_t file_size() const { return offset_; }
  uint64_t entry_count() const { return entries_; }

 private:
  DbResult<BlockHandle> write_raw_block(std::string_view contents, CompressionType compression);
  DbStatus write_bytes(std::string_view bytes, bool hashed);
  void add_pending_index_entry();

  XXH3_state_t* hash_ = nullptr;
  BlockBuilder data_;
  BlockBuilder index_;
  BlockBuilder metaindex_;
  std::unique_ptr<FilterBlockBuilder> filter_;
  uint64_t entries_ = 0;
  uint64_t file_number_;
  uint64_t offset_ = 0;
  uint32_t block_size_;
  CompressionType compression_;
  std::optional<std::string> pending_key_;
  std::optional<BlockHandle> pending_handle_;
  std::optional<std::string> first_key_;
  std::optional<std::string> last_key_;
  std::unique_ptr<WritableFile> writer_;
};


}  // namespace corvane::engine::sst

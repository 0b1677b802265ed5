#pragma once
// Index blocks: one entry per data block, keyed by the block's last internal key, valued by its
// handle. Built with restart interval 1, so every entry stores its whole key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/sst/block/block.h"
#include "engine/sst/block/block_handle.h"

namespace corvane::engine::sst {

struct IndexBlock {
  // The handle of the first data block whose last user key is not below `user_key`; nullopt when
  // every block ends below it. Errors (Corruption): "index block entry key overflow", "index
  // block entry overflow", "bad varint32 in index block restart entry" and the handle errors.
  static DbResult<std::optional<BlockHandle>> find_block(const Block& index, std::string_view user_key);
};

}  // namespace corvane::engine::sst

namespace corvane::engine::sst {

// The index block of an open table laid out for point lookups: the user keys' common prefix is
// dropped and the next 8 bytes of every key become one integer in a dense array, so a binary
// search reads a few cache lines of integers instead of decoding entries spread over the block;
// the full keys only settle ties. Built once when the table opens; answers exactly as
// IndexBlock::find_block.
class IndexSearch {
 public:
  // None when an entry of the index cannot be decoded (lookups then use the block itself,
  // which reports the error).
  static std::optional<IndexSearch> build(const Block& index);
  // The handle of the first data block whose last user key is not below `user_key`.
  std::optional<BlockHandle> find(std::string_view user_key) const;
  size_t size() const { return handles_.size(); }

 private:
  uint64_t window_of(std::string_view user_key) const;
  std::string_view key(size_t i) const {
    return std::string_view(keys_).substr(key_offsets_[i], key_offsets_[i + 1] - key_offsets_[i]);
  }

  std::string common_;                 // the prefix every user key of the index shares
  std::vector<uint64_t> windows_;      // big-endian bytes [common, common + 8) of each key, zero-padded
  std::string keys_;                   // the user keys after the common prefix, back to back
  std::vector<uint32_t> key_offsets_;  // size() + 1 offsets into keys_
  std::vector<BlockHandle> handles_;
};

}  // namespace corvane::engine::sst

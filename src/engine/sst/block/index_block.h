#pragma once
// Index blocks: one entry per data block, keyed by the block's last internal key, valued by its
// handle. Built with restart interval 1, so every entry stores its whole key.
#include <optional>
#include <string_view>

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

#pragma once
// Key-value blocks: prefix-compressed entries followed by an array of restart points. The same
// format carries data blocks, index blocks and the metaindex block of a table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/block/internal_iterator.h"

namespace corvane::engine::sst {

inline constexpr size_t kBlockBuilderInitialCapacity = 17408;

class BlockBuilder {
 public:
  explicit BlockBuilder(uint32_t restart_interval);
  // Appends one entry; key order is the caller's business.
  void add(std::string_view key, std::string_view value);
  // Appends the restart array and count; the contents stay readable until reset().
  std::string_view finish();
  void reset();
  // Output length plus 4 bytes per restart offset.
  size_t size_estimate() const { return buffer_.size() + 4 * restarts_.size(); }
  bool empty() const { return entries_ == 0; }
  uint64_t entry_count() const { return entries_; }
  std::string_view last_key() const { return last_key_; }

 private:
  std::string buffer_;
  std::vector<uint32_t> restarts_;
  std::string last_key_;
  uint32_t restart_interval_;
  uint32_t counter_ = 0;
  uint64_t entries_ = 0;
  bool finished_ = false;
};

class Block;
using BlockPtr = std::shared_ptr<const Block>;

// A loaded, validated block; immutable and shared.
class Block {
 public:
  // Errors (Corruption): "block too small", "block has zero restart points", "bad restart
  // array", "restart offset out of range", "bad varint32 in restart entry header", "restart
  // entry has non-zero shared prefix", "restart entry overflows entries region".
  static DbResult<BlockPtr> make(std::string contents);

  const std::string& contents() const { return contents_; }
  const std::vector<uint32_t>& restarts() const { return restarts_; }
  uint32_t restart_count() const { return static_cast<uint32_t>(restarts_.size()); }
  // End of the entries region.
  uint32_t data_end() const { return data_end_; }
  // Charge in the block cache.
  size_t size() const { return contents_.size(); }

  // The first entry of the user key (its newest version); type is the key's last byte when it is
  // a known type, Put otherwise.
  std::optional<std::pair<ValueType, std::string>> get_user_key(std::string_view user_key) const;
  // The entry whose key equals `key` as plain bytes.
  std::optional<std::string> get_exact(std::string_view key) const;

 private:
  Block(std::string contents, std::vector<uint32_t> restarts, uint32_t data_end)
      : contents_(std::move(contents)), restarts_(std::move(restarts)), data_end_(data_end) {}

  std::string contents_;
  std::vector<uint32_t> restarts_;
  uint32_t data_end_ = 0;
};

// Decodes the entry header at p within [p, limit): shared, unshared, value length. Returns the
// start of the key suffix, or nullptr when the header or the entry does not fit.
const char* decode_entry(const char* p, const char* limit, uint32_t* shared, uint32_t* unshared,
                         uint32_t* value_len);

class DataBlockIter final : public InternalIterator {
 public:
  explicit DataBlockIter(BlockPtr block) : block_(std::move(block)) {}
  bool valid() const override { return valid_; }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return key_; }
  std::string_view value() const override {
    return std::string_view(block_->contents()).substr(value_start_, value_end_ - value_start_);
  }

 private:
  // Decodes the entry at next_; false (and invalid) at the end or on a malformed entry.
  bool parse_next();
  // The full key of the restart entry `index`, or nullopt when it cannot be read.
  std::optional<std::string_view> restart_key(uint32_t index) const;

  BlockPtr block_;
  std::string key_;
  uint32_t next_ = 0;
  uint32_t value_start_ = 0;
  uint32_t value_end_ = 0;
  bool valid_ = false;
};

}  // namespace corvane::engine::sst

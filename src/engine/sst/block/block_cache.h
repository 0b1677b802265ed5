#pragma once
// Sharded, byte-bounded LRU cache of decoded data blocks keyed by (file number, block offset).
// A block still held by a reader is never evicted; it is rotated to the head instead.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/sst/block/block.h"

namespace corvane::engine::sst {

struct BlockCacheKey {
  uint64_t file_number = 0;
  uint64_t offset = 0;
  bool operator==(const BlockCacheKey&) const = default;
};

class BlockCache {
 public:
  // shards >= 1; rounded up to a power of two; each shard gets capacity / shard count.
  BlockCache(uint64_t capacity, uint64_t shards);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  BlockPtr get(const BlockCacheKey& key);
  void insert(const BlockCacheKey& key, BlockPtr block, uint64_t charge);

  size_t shard_count() const { return shards_.size(); }
  size_t shard_of(const BlockCacheKey& key) const;
  uint64_t shard_capacity(size_t shard) const { return shards_[shard]->capacity; }
  uint64_t shard_usage(size_t shard) const;
  size_t shard_entries(size_t shard) const;
  uint64_t total_usage() const;

 private:
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const BlockCacheKey& k) const;
  };
  struct Node {
    BlockPtr block;
    BlockCacheKey key;
    uint64_t charge;
  };
  struct Shard {
    explicit Shard(uint64_t seed) : map(16, KeyHash{seed}) {}
    mutable std::mutex mu;
    std::list<Node> lru;  // front = most recently used
    absl::flat_hash_map<BlockCacheKey, std::list<Node>::iterator, KeyHash> map;
    uint64_t usage = 0;
    uint64_t capacity = 0;
  };

  // Takes blocks off the tail until the shard fits; the evicted blocks go to `dropped`, so the
  // caller frees them after leaving the shard's lock.
  void evict(Shard& s, std::vector<BlockPtr>& dropped);
  void maybe_warn(size_t shard, uint64_t usage, uint64_t capacity);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<std::atomic<uint64_t>[]> last_warn_secs_;
  uint64_t shard_mask_ = 0;
};

}  // namespace corvane::engine::sst

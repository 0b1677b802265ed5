#include "engine/sst/block/block_cache.h"

#include <bit>
#include <chrono>
#include <random>

#include <xxhash.h>

#include "metrics/families.h"
#include "util/logging.h"

namespace corvane::engine::sst {

namespace {

uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

size_t BlockCache::KeyHash::operator()(const BlockCacheKey& k) const {
  uint64_t words[2] = {k.file_number, k.offset};
  return static_cast<size_t>(XXH3_64bits_withSeed(words, sizeof(words), seed));
}

BlockCache::BlockCache(uint64_t capacity, uint64_t shards) {
  uint64_t n = std::bit_ceil(std::max<uint64_t>(shards, 1));
  unsigned shift = static_cast<unsigned>(std::countr_zero(n));
  shard_mask_ = n - 1;
  const uint64_t seed = process_hash_seed();
  for (uint64_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>(seed);
    s->capacity = capacity >> shift;
    shards_.push_back(std::move(s));
  }
  last_warn_secs_ = std::make_unique<std::atomic<uint64_t>[]>(n);
  for (uint64_t i = 0; i < n; ++i) last_warn_secs_[i].store(0);
}

size_t BlockCache::shard_of(const BlockCacheKey& key) const {
  // Every bit of both fields reaches the high bits, which pick the shard: block offsets of one
  // file differ only in their middle bits and must still spread over all shards.
  uint64_t x = (key.file_number * 0x9E3779B97F4A7C15ULL) ^ key.offset;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<size_t>((x >> 32) & shard_mask_);
}

namespace {
// Lookups are counted per thread and added to the shared counters in batches, so that readers on
// many threads do not contend on one counter.
struct LookupCounts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  void publish() {
    if (hits != 0) metrics::block_cache_hits_total().get().inc(static_cast<double>(hits));
    if (misses != 0) metrics::block_cache_misses_total().get().inc(static_cast<double>(misses));
    hits = misses = 0;
  }
  ~LookupCounts() { publish(); }
};

void count_lookup(bool hit) {
  thread_local LookupCounts counts;
  (hit ? counts.hits : counts.misses) += 1;
  if (counts.hits + counts.misses >= 64) counts.publish();
}
}  // namespace

BlockPtr BlockCache::get(const BlockCacheKey& key) {
  Shard& s = *shards_[shard_of(key)];
  std::lock_guard lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    count_lookup(false);
    return nullptr;
  }
  count_lookup(true);
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->block;
}

void BlockCache::insert(const BlockCacheKey& key, BlockPtr block, uint64_t charge) {
  const size_t index = shard_of(key);
  Shard& s = *shards_[index];
  uint64_t usage, capacity;
  std::vector<BlockPtr> dropped;  // freed below, outside the lock
  {
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      auto node = it->second;
      uint64_t old = node->charge;
      node->block = std::move(block);
      node->charge = charge;
      s.usage = sat_sub(s.usage, old) + charge;
      s.lru.splice(s.lru.begin(), s.lru, node);
    } else {
      s.lru.push_front(Node{std::move(block), key, charge});
      s.map.emplace(key, s.lru.begin());
      s.usage += charge;
    }
    evict(s, dropped);
    usage = s.usage;
    capacity = s.capacity;
  }
  if (!dropped.empty()) metrics::block_cache_evictions_total().get().inc(static_cast<double>(dropped.size()));
  maybe_warn(index, usage, capacity);
}

void BlockCache::evict(Shard& s, std::vector<BlockPtr>& dropped) {
  if (s.usage <= s.capacity) return;
  const size_t budget = std::max<size_t>(s.map.size(), 8);
  for (size_t i = 0; i < budget && !s.lru.empty(); ++i) {
    auto tail = std::prev(s.lru.end());
    if (tail->block.use_count() == 1) {
      s.usage = sat_sub(s.usage, tail->charge);
      s.map.erase(tail->key);
      dropped.push_back(std::move(tail->block));
      s.lru.erase(tail);
    } else {
      s.lru.splice(s.lru.begin(), s.lru, tail);
    }
    if (s.usage <= s.capacity) break;
  }
}

void BlockCache::maybe_warn(size_t shard, uint64_t usage, uint64_t capacity) {
  auto threshold = static_cast<uint64_t>(0.9 * static_cast<double>(capacity));
  if (usage <= threshold) return;
  auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  uint64_t now = now_secs > 0 ? static_cast<uint64_t>(now_secs) : 0;
  uint64_t last = last_warn_secs_[shard].load();
  if (sat_sub(now, last) < 60) return;
  if (!last_warn_secs_[shard].compare_exchange_strong(last, now)) return;
  static const auto log = util::logger("corvane::engine::sst::block::block_cache");
  if (log->should_log(spdlog::level::debug)) {
    double pct = capacity == 0 ? 100.0 : static_cast<double>(usage) / static_cast<double>(capacity) * 100.0;
    log->debug("[BlockCache] shard {} usage {:.1f}% of capacity ({}/{})", shard, pct, usage, capacity);
  }
}

uint64_t BlockCache::shard_usage(size_t shard) const {
  std::lock_guard lock(shards_[shard]->mu);
  return shards_[shard]->usage;
}

size_t BlockCache::shard_entries(size_t shard) const {
  std::lock_guard lock(shards_[shard]->mu);
  return shards_[shard]->map.size();
}

uint64_t BlockCache::total_usage() const {
  uint64_t total = 0;
  for (size_t i = 0; i < shards_.size(); ++i) total += shard_usage(i);
  return total;
}

}  // namespace corvane::engine::sst

#include "engine/sst/block/block_cache.h"

#include <gtest/gtest.h>

namespace corvane::engine::sst {
namespace {

BlockPtr block_of(size_t) {
  auto b = Block::make(std::string("\0\0\0\0\x01\0\0\0", 8));
  return *b;
}

TEST(BlockCache, ShardCountsAndCapacities) {
  struct Case {
    uint64_t capacity, shards;
    size_t want_shards;
    uint64_t want_cap;
  } cases[] = {{1000, 10, 16, 62}, {1000, 1, 1, 1000}, {1600, 16, 16, 100}, {1000, 3, 4, 250}};
  for (const auto& c : cases) {
    BlockCache cache(c.capacity, c.shards);
    EXPECT_EQ(cache.shard_count(), c.want_shards);
    for (size_t i = 0; i < cache.shard_count(); ++i) EXPECT_EQ(cache.shard_capacity(i), c.want_cap);
  }
}

TEST(BlockCache, InsertReplaceAndGet) {
  BlockCache cache(1000, 1);
  cache.insert({1, 0}, block_of(0), 100);
  cache.insert({1, 0}, block_of(0), 40);
  EXPECT_EQ(cache.shard_entries(0), 1u);
  EXPECT_EQ(cache.shard_usage(0), 40u);
  EXPECT_NE(cache.get({1, 0}), nullptr);
  EXPECT_EQ(cache.get({2, 0}), nullptr);
  EXPECT_EQ(cache.get({1, 1}), nullptr);
}

TEST(BlockCache, EvictsLeastRecentlyUsedUnheldBlocks) {
  BlockCache cache(300, 1);
  cache.insert({1, 0}, block_of(0), 100);
  cache.insert({1, 1}, block_of(0), 100);
  cache.insert({1, 2}, block_of(0), 100);
  ASSERT_NE(cache.get({1, 0}), nullptr);  // now most recent
  cache.insert({1, 3}, block_of(0), 100);
  EXPECT_EQ(cache.get({1, 1}), nullptr);  // the oldest went
  EXPECT_NE(cache.get({1, 0}), nullptr);
  EXPECT_EQ(cache.shard_usage(0), 300u);
}

TEST(BlockCache, HeldBlocksStayAndRotate) {
  BlockCache cache(200, 1);
  std::vector<BlockPtr> held;
  for (uint64_t i = 0; i < 4; ++i) {
    held.push_back(block_of(0));
    cache.insert({7, i}, held.back(), 100);
  }
  EXPECT_EQ(cache.shard_entries(0), 4u);
  EXPECT_EQ(cache.shard_usage(0), 400u);  // above capacity while readers hold everything
  held.clear();
  cache.insert({7, 9}, block_of(0), 100);  // now unheld ones go
  EXPECT_LE(cache.shard_usage(0), 200u);
}

TEST(BlockCache, OversizedBlockSurvivesItsOwnInsert) {
  BlockCache cache(100, 1);
  BlockPtr b = block_of(0);
  cache.insert({1, 0}, b, 500);
  EXPECT_NE(cache.get({1, 0}), nullptr);
  b.reset();
  cache.insert({1, 1}, block_of(0), 10);
  EXPECT_EQ(cache.get({1, 0}), nullptr);
}

TEST(BlockCache, SameOffsetDifferentFilesAreDistinct) {
  BlockCache cache(1 << 20, 16);
  cache.insert({1, 4096}, block_of(0), 10);
  EXPECT_EQ(cache.get({2, 4096}), nullptr);
  EXPECT_NE(cache.shard_of({1, 4096}), cache.shard_of({2, 4096}));
}

TEST(BlockCache, BlocksOfOneFileUseEveryShard) {
  // Data blocks of one table sit at offsets a block size apart; all of them landing in one shard
  // would shrink the cache to a single shard's capacity.
  BlockCache cache(64 * 1000, 64);
  for (uint64_t i = 0; i < 640; ++i) cache.insert({3, i * 16389}, block_of(0), 100);
  for (size_t i = 0; i < cache.shard_count(); ++i) EXPECT_GT(cache.shard_entries(i), 0u) << "shard " << i;
  EXPECT_GT(cache.total_usage(), 64u * 1000 / 2);
}

}  // namespace
}  // namespace corvane::engine::sst

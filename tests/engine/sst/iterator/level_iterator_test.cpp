#include "engine/sst/iterator/level_iterator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../sst_test_util.h"
#include "engine/sst/block/block_handle.h"
#include "engine/sst/block/key_order.h"
#include "engine/sst/table_cache.h"

namespace corvane::engine::sst {
namespace {

using testing::ScratchDir;
using testing::user_key;

using FilePtr = std::shared_ptr<const FileMetaData>;

FilePtr bounds(const std::string& smallest, const std::string& largest) {
  return std::make_shared<const FileMetaData>(FileMetaData::make(1, 0, 1, smallest, largest));
}

TEST(DisjointRuns, GroupsSortedDisjointStretches) {
  auto ik = [](const std::string& u, uint64_t seq) { return make_internal_key(u, seq, ValueType::Put); };
  struct Case {
    const char* name;
    std::vector<FilePtr> files;
    std::vector<size_t> want;
  } cases[] = {
      {"empty", {}, {}},
      {"one", {bounds(ik("a", 1), ik("c", 1))}, {1}},
      {"sorted and disjoint",
       {bounds(ik("a", 1), ik("c", 1)), bounds(ik("d", 1), ik("f", 1)), bounds(ik("g", 1), ik("h", 1))},
       {3}},
      // Level-0 files overlap each other; the disjoint level after them is one run, joined to
      // the last level-0 file when that one ends below it.
      {"overlap then level",
       {bounds(ik("b", 5), ik("x", 5)), bounds(ik("a", 4), ik("c", 4)), bounds(ik("d", 1), ik("f", 1)),
        bounds(ik("g", 1), ik("h", 1))},
       {1, 3}},
      // One user key at both ends (different sequences) is not disjoint.
      {"shared user key",
       {bounds(ik("a", 1), ik("c", 9)), bounds(ik("c", 3), ik("f", 1))},
       {1, 1}},
      {"descending", {bounds(ik("m", 1), ik("p", 1)), bounds(ik("a", 1), ik("c", 1))}, {1, 1}},
      {"short bounds", {bounds("a", "b"), bounds("c", "d"), bounds("c", "e")}, {2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(disjoint_runs(c.files), c.want) << c.name;
}

class LevelIteratorTest : public ::testing::Test {
 protected:
  // Files of keys [first, first + count) in steps of 2 (odd keys are gaps), 150-byte values.
  void add_file(uint64_t first, uint64_t count) {
    testing::Entries e;
    for (uint64_t i = first; i < first + count; ++i)
      e.emplace_back(make_internal_key(user_key(2 * i), 100 + i, ValueType::Put), std::string(150, 'a' + i % 26));
    const uint64_t number = files_.size() + 1;
    const std::string path = dir_.file(table_file_name(number, false));
    testing::BuildOptions opt;
    opt.block_size = 1024;
    auto meta = std::make_shared<const FileMetaData>(testing::build_table(path, number, e, opt));
    auto t = Table::open(number, path, cache_, default_filter_policy());
    ASSERT_TRUE(t.ok());
    files_.push_back({meta, *t});
    paths_.push_back(path);
    for (const auto& [k, v] : e) keys_.push_back(k);
  }
  LevelIterator make() { return LevelIterator(files_, std::nullopt); }

  ScratchDir dir_;
  std::shared_ptr<BlockCache> cache_ = std::make_shared<BlockCache>(1 << 20, 4);
  std::vector<LevelIterator::File> files_;
  std::vector<std::string> paths_;
  std::vector<std::string> keys_;
};

TEST_F(LevelIteratorTest, WalksAndSeeksAcrossFiles) {
  add_file(0, 40);
  add_file(40, 1);
  add_file(41, 60);
  auto it = make();
  std::vector<std::string> seen;
  for (it.seek_to_first(); it.valid(); it.next()) seen.emplace_back(it.key());
  EXPECT_EQ(seen, keys_);
  EXPECT_TRUE(it.status().ok());

  // Targets: each file's first and last key, the gaps between keys and between files, before
  // everything and after everything. The answer is the first stored key not below the target.
  std::vector<std::string> targets{make_internal_key(user_key(0), kMaxSequence, ValueType::Put),
                                   keys_[39], keys_[40], keys_[41], keys_.back(),
                                   make_internal_key(user_key(79), kMaxSequence, ValueType::Put),
                                   make_internal_key(user_key(81), kMaxSequence, ValueType::Put),
                                   make_internal_key(user_key(80), 1, ValueType::Put),  // older than stored
                                   make_internal_key(user_key(500), kMaxSequence, ValueType::Put), std::string("")};
  for (const auto& target : targets) {
    auto want = std::lower_bound(keys_.begin(), keys_.end(), target,
                                 [](const std::string& a, const std::string& b) { return compare_block_keys(a, b) < 0; });
    it.seek(target);
    if (want == keys_.end()) {
      EXPECT_FALSE(it.valid()) << testing::hex(target);
      continue;
    }
    ASSERT_TRUE(it.valid()) << testing::hex(target);
    EXPECT_EQ(it.key(), *want);
    // From there the walk goes on into the following files.
    size_t rest = 0;
    for (; it.valid(); it.next()) ++rest;
    EXPECT_EQ(rest, static_cast<size_t>(keys_.end() - want));
  }
}

TEST_F(LevelIteratorTest, UnreadableBlockInALaterFileStopsTheWalkWithItsError) {
  add_file(0, 30);
  add_file(30, 30);
  // Flip a byte of the second file's first data block (after its cache was never filled).
  {
    std::fstream f(paths_[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('\x7f');
  }
  auto it = make();
  size_t n = 0;
  for (it.seek_to_first(); it.valid(); it.next()) ++n;
  EXPECT_EQ(n, 30u);
  EXPECT_FALSE(it.status().ok());
  it.seek(keys_[31]);  // in the damaged block
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.status().ok());
  it.seek(keys_[5]);  // the first file still reads
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), keys_[5]);
}

TEST_F(LevelIteratorTest, NoFiles) {
  auto it = make();
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
  it.seek("k");
  EXPECT_FALSE(it.valid());
  it.next();
  EXPECT_TRUE(it.status().ok());
}

}  // namespace
}  // namespace corvane::engine::sst

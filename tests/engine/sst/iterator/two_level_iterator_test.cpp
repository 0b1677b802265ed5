#include "engine/sst/iterator/two_level_iterator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../sst_test_util.h"
#include "engine/sst/block/block_handle.h"

namespace corvane::engine::sst {
namespace {

using testing::ScratchDir;

testing::Entries entries_of(int n) {
  testing::Entries e;
  for (int i = 0; i < n; ++i) e.emplace_back(make_internal_key(testing::user_key(i * 2), 7, ValueType::Put), std::string(200, 'v'));
  return e;
}

std::vector<BlockHandle> data_handles(const Table& t) {
  std::vector<BlockHandle> out;
  DataBlockIter idx(t.index_block());
  for (idx.seek_to_first(); idx.valid(); idx.next()) out.push_back(*BlockHandle::decode_from(idx.value()));
  return out;
}

void corrupt_at(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x55));
}

std::vector<std::string> collect(InternalIterator& it) {
  std::vector<std::string> out;
  for (it.seek_to_first(); it.valid(); it.next()) out.emplace_back(it.key());
  return out;
}

class TwoLevel : public ::testing::TestWithParam<bool> {  // param: with readahead
 protected:
  std::optional<uint64_t> readahead() const { return GetParam() ? std::optional<uint64_t>(1 << 20) : std::nullopt; }
};

TEST_P(TwoLevel, SeeksAcrossBlocks) {
  ScratchDir dir;
  testing::BuildOptions opt;
  opt.block_size = 1024;
  auto entries = entries_of(100);
  testing::build_table(dir.file("t.sst"), 1, entries, opt);
  auto t = *Table::open(1, dir.file("t.sst"), std::make_shared<BlockCache>(1 << 20, 4), nullptr);
  ASSERT_GT(data_handles(*t).size(), 5u);
  TwoLevelIterator it(t, readahead());
  EXPECT_FALSE(it.valid());
  it.next();  // nothing on an unpositioned iterator
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(collect(it).size(), 100u);
  EXPECT_FALSE(it.valid());

  it.seek(make_internal_key(testing::user_key(51), 100, ValueType::Put));  // between two keys
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), entries[26].first);
  it.seek(make_internal_key(testing::user_key(0), 100, ValueType::Put));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), entries[0].first);
  it.seek(make_internal_key(testing::user_key(198), 6, ValueType::Put));  // older than the last entry
  EXPECT_FALSE(it.valid());
  it.seek(make_internal_key("zzz", 1, ValueType::Put));
  EXPECT_FALSE(it.valid());
}

TEST_P(TwoLevel, CorruptBlocksAreSkipped) {
  ScratchDir dir;
  testing::BuildOptions opt;
  opt.block_size = 1024;
  auto entries = entries_of(30);
  std::string path = dir.file("t.sst");
  testing::build_table(path, 1, entries, opt);
  auto handles = data_handles(**Table::open(1, path, nullptr, nullptr));
  ASSERT_GE(handles.size(), 3u);
  corrupt_at(path, handles[1].offset + 3);
  auto t = *Table::open(2, path, nullptr, nullptr);
  TwoLevelIterator it(t, readahead());
  auto keys = collect(it);
  // Entries of the first and third blocks survive, the middle block's are gone.
  EXPECT_LT(keys.size(), entries.size());
  EXPECT_EQ(keys.front(), entries.front().first);
  EXPECT_EQ(keys.back(), entries.back().first);
}

TEST_P(TwoLevel, OnlyBlockUnreadable) {
  ScratchDir dir;
  std::string path = dir.file("t.sst");
  testing::build_table(path, 1, entries_of(2));
  auto handles = data_handles(**Table::open(1, path, nullptr, nullptr));
  ASSERT_EQ(handles.size(), 1u);
  corrupt_at(path, handles[0].offset);
  TwoLevelIterator it(*Table::open(2, path, nullptr, nullptr), readahead());
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
}

INSTANTIATE_TEST_SUITE_P(Readahead, TwoLevel, ::testing::Bool());

}  // namespace
}  // namespace corvane::engine::sst

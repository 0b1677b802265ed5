#include "engine/sst/block/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sst/block/block_handle.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/block/key_order.h"

#include "../sst_test_util.h"

namespace corvane::engine::sst {
namespace {

using testing::hex;

std::string unhex(std::string_view h) {
  std::string out;
  int nib = -1;
  for (char c : h) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<char>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

BlockPtr must_block(std::string contents) {
  auto b = Block::make(std::move(contents));
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  return *b;
}

std::string ikey(std::string_view user, uint64_t seq, ValueType t = ValueType::Put) {
  return make_internal_key(user, seq, t);
}

// Exact bytes of the block format.
TEST(BlockFormat, ByteVectors) {
  struct Case {
    const char* name;
    uint32_t interval;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* want;
  } cases[] = {
      {"empty block", 16, {}, "00 00 00 00 01 00 00 00"},
      {"prefix shared under interval 16", 16, {{"apple", "1"}, {"apply", "2"}},
       "00 05 01 61 70 70 6c 65 31 04 01 01 79 32 00 00 00 00 01 00 00 00"},
      {"every entry a restart under interval 1", 1, {{"apple", "1"}, {"apply", "2"}},
       "00 05 01 61 70 70 6c 65 31 00 05 01 61 70 70 6c 79 32 00 00 00 00 09 00 00 00 02 00 00 00"},
  };
  for (const auto& c : cases) {
    BlockBuilder b(c.interval);
    for (const auto& [k, v] : c.entries) b.add(k, v);
    EXPECT_EQ(hex(b.finish()), c.want) << c.name;
    b.reset();
    EXPECT_EQ(hex(b.finish()), "00 00 00 00 01 00 00 00") << c.name << " after reset";
  }
}

TEST(BlockFormat, LoadChecks) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr = accepted
  } cases[] = {
      {unhex("00 00 00"), "block too small"},
      {unhex("00 00 00 00"), "block has zero restart points"},
      {unhex("05 00 00 00"), "bad restart array"},
      {unhex("00 00 00 00 01 00 00 00"), nullptr},
      // first restart not 0
      {unhex("00 01 00 61 01 00 00 00 01 00 00 00"), "restart offset out of range"},
      // restart past the data region
      {unhex("00 01 00 61 00 00 00 00 09 00 00 00 02 00 00 00"), "restart offset out of range"},
      // restart entry with a shared prefix
      {unhex("01 01 00 61 00 00 00 00 01 00 00 00"), "restart entry has non-zero shared prefix"},
      // key longer than the data region
      {unhex("00 05 00 61 00 00 00 00 01 00 00 00"), "restart entry overflows entries region"},
      // unterminated varint
      {unhex("80 80 80 00 00 00 00 01 00 00 00"), "bad varint32 in restart entry header"},
      // restart offset equal to the data-region end: accepted, not decoded
      {unhex("00 01 00 61 00 00 00 00 04 00 00 00 02 00 00 00"), nullptr},
  };
  for (const auto& c : cases) {
    auto b = Block::make(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(b.ok()) << hex(c.bytes) << ": " << b.error().to_string();
    } else {
      ASSERT_FALSE(b.ok()) << hex(c.bytes);
      EXPECT_EQ(b.error().kind(), DbErrorKind::kCorruption);
      EXPECT_EQ(b.error().detail(), c.error) << hex(c.bytes);
    }
  }
}

TEST(Block, EmptyBlockTraversalsAreEmpty) {
  auto b = must_block(unhex("00 00 00 00 01 00 00 00"));
  DataBlockIter it(b);
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
  it.seek("x");
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(b->get_user_key("x").has_value());
  EXPECT_FALSE(b->get_exact("x").has_value());
  auto h = IndexBlock::find_block(*b, "x");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->has_value());
}

class BlockIterTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BlockIterTest, SeekAndScanAcrossRestarts) {
  BlockBuilder bb(GetParam());
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    char u[16];
    snprintf(u, sizeof(u), "key%03d", i * 2);
    keys.push_back(ikey(u, 100));
    bb.add(keys.back(), std::string("v") + u);
  }
  auto b = must_block(std::string(bb.finish()));
  DataBlockIter it(b);
  int n = 0;
  for (it.seek_to_first(); it.valid(); it.next()) EXPECT_EQ(it.key(), keys[n++]);
  EXPECT_EQ(n, 100);
  it.next();  // no-op when invalid
  EXPECT_FALSE(it.valid());

  it.seek(ikey("a", 1));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), keys[0]);
  it.seek(ikey("key051", 5));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), keys[26]);
  EXPECT_EQ(it.value(), "vkey052");
  it.seek(ikey("key198", 100));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), keys[99]);
  it.seek(ikey("key198", 99));  // older than the stored version
  EXPECT_FALSE(it.valid());
  it.seek(ikey("zzz", 1));
  EXPECT_FALSE(it.valid());
}

INSTANTIATE_TEST_SUITE_P(Intervals, BlockIterTest, ::testing::Values(1u, 3u, 16u));

TEST(Block, GetUserKeyReturnsNewestVersion) {
  BlockBuilder bb(2);
  bb.add(ikey("a", 1), "a1");
  bb.add(ikey("k", 9), "k9");
  bb.add(ikey("k", 7, ValueType::Delete), "");
  bb.add(ikey("k", 3), "k3");
  std::string odd = "m";
  odd += std::string("\xff\xff\xff\xff\xff\xff\xfe", 7);
  odd.push_back(9);  // unknown type byte
  bb.add(odd, "m");
  bb.add(ikey("z", 1, ValueType::Merge), "zz");
  auto b = must_block(std::string(bb.finish()));
  auto k = b->get_user_key("k");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->first, ValueType::Put);
  EXPECT_EQ(k->second, "k9");
  auto m = b->get_user_key("m");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, ValueType::Put);
  auto z = b->get_user_key("z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->first, ValueType::Merge);
  EXPECT_FALSE(b->get_user_key("b").has_value());
  EXPECT_FALSE(b->get_user_key("").has_value());
  EXPECT_FALSE(b->get_user_key("zz").has_value());
}

TEST(Block, GetExactComparesPlainBytes) {
  BlockBuilder bb(1);
  bb.add("filter.custom.BloomFilter", "F");
  bb.add("properties", "P");
  auto b = must_block(std::string(bb.finish()));
  EXPECT_EQ(b->get_exact("properties").value_or(""), "P");
  EXPECT_EQ(b->get_exact("filter.custom.BloomFilter").value_or(""), "F");
  EXPECT_FALSE(b->get_exact("filter.").has_value());
  EXPECT_FALSE(b->get_exact("zzz").has_value());
}

TEST(KeyOrder, InternalAndShortKeys) {
  std::string a9 = ikey("a", 9), a8t = ikey("a", 8, ValueType::PutWithTTL), a8 = ikey("a", 8), ab = ikey("ab", 100);
  EXPECT_LT(compare_block_keys(a9, a8t), 0);
  EXPECT_LT(compare_block_keys(a8t, a8), 0);
  EXPECT_LT(compare_block_keys(a8, ab), 0);
  EXPECT_EQ(compare_block_keys(a8, a8), 0);
  EXPECT_LT(compare_block_keys("abc", "abd"), 0);  // short keys: plain bytes
  std::string seek_a = std::string("a") + std::string(8, '\0');
  EXPECT_LT(compare_block_keys(seek_a, ikey("a", kMaxSequence - 1, ValueType::PutWithTTL)), 0);
  EXPECT_GT(compare_block_keys(seek_a, ikey("`", 0)), 0);
}

TEST(BlockHandle, EncodeDecode) {
  struct Case {
    std::string bytes;
    const char* error;
    BlockHandle want;
  } cases[] = {
      {unhex("e8 07 1e"), nullptr, {1000, 30}},
      {unhex("00 00 ff"), nullptr, {0, 0}},  // trailing bytes ignored
      {unhex("e8"), "bad block handle offset", {}},
      {unhex("80 80 80 80 80 80 80 80 80 80 01 00"), "bad block handle offset", {}},
      {unhex("01"), "bad block handle size", {}},
      {unhex("01 ff ff"), "bad block handle size", {}},
  };
  for (const auto& c : cases) {
    auto h = BlockHandle::decode_from(c.bytes);
    if (c.error) {
      ASSERT_FALSE(h.ok()) << hex(c.bytes);
      EXPECT_EQ(h.error().detail(), c.error);
    } else {
      ASSERT_TRUE(h.ok()) << hex(c.bytes);
      EXPECT_EQ(*h, c.want);
    }
  }
  EXPECT_EQ(hex((BlockHandle{1000, 30}).encode()), "e8 07 1e");
  EXPECT_EQ((BlockHandle{UINT64_MAX, UINT64_MAX}).encode().size(), 20u);
}

TEST(Varint32, FifthByteContinuationIsMalformed) {
  std::string ok = unhex("ff ff ff ff 0f"), bad = unhex("ff ff ff ff 8f 01"), high = unhex("ff ff ff ff 7f");
  uint32_t v = 0;
  EXPECT_NE(decode_varint32(ok.data(), ok.data() + ok.size(), &v), nullptr);
  EXPECT_EQ(v, 0xffffffffu);
  EXPECT_EQ(decode_varint32(bad.data(), bad.data() + bad.size(), &v), nullptr);
  EXPECT_NE(decode_varint32(high.data(), high.data() + high.size(), &v), nullptr);
  EXPECT_EQ(v, 0xffffffffu);  // bits above 31 dropped
}

// Index lookup by user key.
TEST(IndexBlock, FindBlock) {
  BlockBuilder ib(1);
  ib.add(ikey("b", 5), BlockHandle{0, 100}.encode());
  ib.add(ikey("d", 5), BlockHandle{105, 100}.encode());
  ib.add(ikey("f", 5), BlockHandle{210, 100}.encode());
  auto index = must_block(std::string(ib.finish()));
  struct Case {
    const char* user;
    std::optional<uint64_t> offset;
  } cases[] = {{"a", 0}, {"b", 0}, {"c", 105}, {"f", 210}, {"g", std::nullopt}, {"", 0}};
  for (const auto& c : cases) {
    auto h = IndexBlock::find_block(*index, c.user);
    ASSERT_TRUE(h.ok()) << c.user;
    ASSERT_EQ(h->has_value(), c.offset.has_value()) << c.user;
    if (c.offset) EXPECT_EQ((*h)->offset, *c.offset) << c.user;
  }
}

TEST(IndexBlock, UserKeySpanningBlocksGivesFirstBlock) {
  BlockBuilder ib(1);
  ib.add(ikey("k", 9), BlockHandle{0, 10}.encode());
  ib.add(ikey("k", 2), BlockHandle{15, 10}.encode());
  auto index = must_block(std::string(ib.finish()));
  auto h = IndexBlock::find_block(*index, "k");
  ASSERT_TRUE(h.ok() && h->has_value());
  EXPECT_EQ((*h)->offset, 0u);
}

// The lookup layout answers every probe as the index block does: keys sharing a long prefix
// (so the 8-byte window sits past it), keys equal over the whole window that differ later, one
// key a prefix of another, zero bytes, a user key spanning blocks, and probes before, between,
// on and after the keys, shorter than the shared prefix and past it.
TEST(IndexSearch, AnswersAsTheIndexBlock) {
  auto decimal = [](uint64_t i) {
    std::string s = std::to_string(i);
    return std::string(16 - s.size(), '0') + s;
  };
  std::vector<std::vector<std::string>> key_sets{
      {"b"},
      {"b", "d", "f"},
      {decimal(1000), decimal(1234), decimal(5000), decimal(5001), decimal(99999)},
      {"user:aaaaaaaa:1", "user:aaaaaaaa:2", "user:aaaaaaaa:3x", "user:aaaaaaab", "user:b"},
      {"ab", std::string("ab\0", 3), std::string("ab\0\0", 4), "abc", "abcdefghijklmnop", "abcdefghijklmnopq"},
      {"k", "k", "m"},  // one user key at the end of two blocks
  };
  for (const auto& keys : key_sets) {
    BlockBuilder ib(1);
    uint64_t seq = 100;
    for (size_t i = 0; i < keys.size(); ++i) ib.add(ikey(keys[i], seq--), BlockHandle{i * 100, 90}.encode());
    auto index = must_block(std::string(ib.finish()));
    auto search = IndexSearch::build(*index);
    ASSERT_TRUE(search.has_value());
    EXPECT_EQ(search->size(), keys.size());
    std::vector<std::string> probes{"", "a", "zzzz", std::string(1, '\0'), "user:", "user:aaaaaaaa", "user:c",
                                    decimal(0), decimal(1233), decimal(5000) + "0", decimal(100000), "0000",
                                    "ab\x01", "abcdefghijklmnoo", "abcdefghijklmnopp", "k", "l"};
    for (const auto& k : keys) {
      probes.push_back(k);
      probes.push_back(k + '\0');
      if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
    }
    for (const auto& p : probes) {
      auto want = IndexBlock::find_block(*index, p);
      ASSERT_TRUE(want.ok());
      auto got = search->find(p);
      ASSERT_EQ(got.has_value(), want->has_value()) << hex(p) << " over " << keys.front();
      if (got) EXPECT_EQ(got->offset, (*want)->offset) << hex(p) << " over " << keys.front();
    }
  }
}

TEST(IndexBlock, BadHandleValue) {
  for (auto [value, msg] : {std::pair<std::string, const char*>{unhex("80"), "bad block handle offset"},
                            {unhex("05 80"), "bad block handle size"}}) {
    BlockBuilder ib(1);
    ib.add(ikey("k", 1), value);
    auto index = must_block(std::string(ib.finish()));
    auto h = IndexBlock::find_block(*index, "a");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().detail(), msg);
  }
}

TEST(KeyForLog, HexAndTruncated) {
  EXPECT_EQ(key_for_log("ab\xff"), "6162ff");
  std::string long_key(40, 'a');
  std::string shown;
  for (int i = 0; i < 32; ++i) shown += "61";
  EXPECT_EQ(key_for_log(long_key), shown + "...(40 bytes)");
}

}  // namespace
}  // namespace corvane::engine::sst

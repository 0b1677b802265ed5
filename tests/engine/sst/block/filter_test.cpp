#include "engine/sst/block/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::engine::sst {
namespace {

std::string hex(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// Exact bytes of filters and filter blocks.
TEST(FilterFormat, ByteVectors) {
  BloomFilterPolicy p10(10);
  EXPECT_EQ(hex(p10.create_filter({""})), "04 80 10 00 40 08 00 21 07");
  FilterBlockBuilder empty(std::make_shared<BloomFilterPolicy>(10));
  EXPECT_EQ(hex(empty.finish()), "00 00 00 00 0b");
}

TEST(BloomFilter, SizesAndProbeCounts) {
  struct Case {
    uint32_t bits_per_key;
    size_t keys;
    size_t want_len;
    uint8_t want_k;
  } cases[] = {{10, 100, 126, 7}, {10, 3, 9, 7}, {10, 0, 9, 7}, {0, 5, 9, 1}, {50, 10, 64, 30}, {10, 7, 10, 7}};
  for (const auto& c : cases) {
    std::vector<std::string> store;
    for (size_t i = 0; i < c.keys; ++i) store.push_back("key" + std::to_string(i));
    std::vector<std::string_view> keys(store.begin(), store.end());
    std::string f = BloomFilterPolicy(c.bits_per_key).create_filter(keys);
    EXPECT_EQ(f.size(), c.want_len) << c.bits_per_key << "/" << c.keys;
    EXPECT_EQ(static_cast<uint8_t>(f.back()), c.want_k) << c.bits_per_key << "/" << c.keys;
    for (auto k : keys) EXPECT_TRUE(BloomFilterPolicy(c.bits_per_key).key_may_match(k, f));
  }
}

TEST(BloomFilter, MalformedFiltersMatch) {
  BloomFilterPolicy p;
  EXPECT_TRUE(p.key_may_match("x", ""));
  EXPECT_TRUE(p.key_may_match("x", std::string(1, '\x07')));
  std::string reserved(9, '\0');
  reserved.back() = 31;
  EXPECT_TRUE(p.key_may_match("x", reserved));
  std::string zero(9, '\0');
  zero.back() = 7;
  EXPECT_FALSE(p.key_may_match("x", zero));
  EXPECT_TRUE(p.key_may_match("", p.create_filter({""})));
}

TEST(FilterBlock, RangesFollowBlockOffsets) {
  auto policy = std::make_shared<BloomFilterPolicy>(10);
  FilterBlockBuilder b(policy);
  b.start_block(0);
  b.add_key("first");
  b.start_block(4100);
  b.add_key("second");
  b.start_block(8300);
  b.add_key("third");
  auto r = FilterBlockReader::make(policy, b.finish());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)->filter_count(), 5u);
  EXPECT_TRUE((*r)->key_may_match(0, "first"));
  EXPECT_FALSE((*r)->key_may_match(0, "second"));
  EXPECT_TRUE((*r)->key_may_match(4100, "second"));
  EXPECT_FALSE((*r)->key_may_match(4100, "first"));
  EXPECT_TRUE((*r)->key_may_match(8300, "third"));
  EXPECT_TRUE((*r)->key_may_match(2048, "anything"));      // empty filter 1
  EXPECT_TRUE((*r)->key_may_match(1 << 20, "anything"));   // beyond every filter
}

TEST(FilterBlock, ReaderChecks) {
  auto policy = std::make_shared<BloomFilterPolicy>(10);
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s.push_back(static_cast<char>(c));
    return s;
  };
  struct Case {
    std::string contents;
    const char* error;
  } cases[] = {
      {bytes({0, 0, 0, 0}), "filter block too small"},
      {bytes({0, 0, 0, 0, 11}), nullptr},
      {bytes({1, 0, 0, 0, 11}), "filter block offset array start out of range"},
      {bytes({0xAA, 5, 0, 0, 0, 1, 0, 0, 0, 11}), "filter block offset out of range"},
      {bytes({0xAA, 0xBB, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 11}), "filter block offsets not monotonic"},
  };
  for (const auto& c : cases) {
    auto r = FilterBlockReader::make(policy, c.contents);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << hex(c.contents);
      EXPECT_EQ(r.error().detail(), c.error) << hex(c.contents);
    } else {
      EXPECT_TRUE(r.ok()) << hex(c.contents);
    }
  }
}

}  // namespace
}  // namespace corvane::engine::sst

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/mem/memtable.h"
#include "support/test_size.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

TEST(InternalKey, RoundTripAndOrder) {
  std::string k = make_internal_key("user", 0x123456789abcdeull, ValueType::Merge);
  ASSERT_EQ(k.size(), 12u);
  auto p = parse_internal_key(k);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->user_key, "user");
  EXPECT_EQ(p->sequence, 0x123456789abcdeull);
  EXPECT_EQ(p->type, ValueType::Merge);
  // Same order as entry_order: key ascending, sequence and type descending; a prefix first.
  std::vector<std::string> sorted = {
      make_internal_key("a", 9, ValueType::Put),        make_internal_key("a", 5, ValueType::PutWithTTL),
      make_internal_key("a", 5, ValueType::Delete),     make_internal_key("ab", 100, ValueType::Put),
      make_internal_key("b", kMaxSequence, ValueType::Put), make_internal_key("b", 0, ValueType::Put),
  };
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(compare_internal_keys(sorted[i], sorted[i + 1]), 0) << i;
    EXPECT_GT(compare_internal_keys(sorted[i + 1], sorted[i]), 0) << i;
  }
  EXPECT_EQ(parse_internal_key("short").status().message(), "Corruption: internal key too short");
  std::string bad = make_internal_key("k", 1, ValueType::Put);
  bad.back() = 4;
  EXPECT_EQ(parse_internal_key(bad).status().message(), "Corruption: invalid value type");
}

TEST(InternalKey, VecIteratorSeek) {
  std::vector<std::pair<std::string, std::string>> v = {
      {make_internal_key("a", 3, ValueType::Put), "a3"},
      {make_internal_key("b", 7, ValueType::Put), "b7"},
      {make_internal_key("b", 2, ValueType::Put), "b2"},
  };
  VecIterator it(v);
  it.seek(make_internal_key("b", 5, ValueType::PutWithTTL));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.value(), "b2");
  it.seek(make_internal_key("0", 1, ValueType::Put));
  EXPECT_EQ(it.value(), "a3");
  it.seek(make_internal_key("c", 1, ValueType::Put));
  EXPECT_FALSE(it.valid());
}

std::string ttl_value(uint64_t expire_at, std::string_view v) {
  std::string s;
  put_fixed64(&s, expire_at);
  s.append(v);
  return s;
}

TEST(MemTable, EmptyTable) {
  MemTable m(1, 0);
  EXPECT_EQ(m.first_entry(), nullptr);
  EXPECT_EQ(m.smallest_user_key(), "");
  EXPECT_EQ(m.largest_user_key(), "");
  EXPECT_FALSE(m.get(100, "k").has_value());
  EXPECT_EQ(m.seek_user_key("k"), nullptr);
  EXPECT_TRUE(m.versions(100, "k").empty());
}

TEST(MemTable, VersionsAndSnapshots) {
  MemTable m(1, 1);
  m.insert(5, "k", "v5", ValueType::Put);
  m.insert(9, "k", "v9", ValueType::Put);
  m.insert(3, "j", "j3", ValueType::Put);
  struct Case {
    uint64_t snapshot;
    std::optional<std::string> want;
  } cases[] = {{4, std::nullopt}, {5, "v5"}, {7, "v5"}, {9, "v9"}, {100, "v9"}};
  for (const auto& c : cases) EXPECT_EQ(m.get(c.snapshot, "k"), c.want) << c.snapshot;
  auto vs = m.versions(9, "k");
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].first->sequence(), 9u);
  EXPECT_EQ(vs[1].first->sequence(), 5u);
  EXPECT_EQ(m.versions(8, "k").size(), 1u);
  EXPECT_EQ(m.seek_user_key("k")->sequence(), 9u);  // newest version first
  EXPECT_EQ(m.seek_user_key("ja")->user_key(), "k");
  EXPECT_EQ(m.smallest_user_key(), "j");
  EXPECT_EQ(m.largest_user_key(), "k");
  EXPECT_EQ(m.num_entries(), 3u);
  EXPECT_EQ(m.approximate_memory_usage(), 3 * 89u + 3 + 6);
}

TEST(MemTable, DeletesTtlAndPrefixes) {
  MemTable m(1, 1);
  m.insert(5, "k", "old", ValueType::Put);
  m.insert(9, "k", "", ValueType::Delete);
  EXPECT_FALSE(m.get(9, "k").has_value());
  EXPECT_EQ(m.get(8, "k"), "old");
  auto vs = m.versions(9, "k");
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].first->type(), ValueType::Delete);

  m.insert(9, "t", ttl_value(1234, "val"), ValueType::PutWithTTL);
  EXPECT_EQ(m.get(9, "t"), ttl_value(1234, "val"));
  m.insert_block(10, "u", 77, "op", ValueType::Merge);
  EXPECT_EQ(m.get(10, "u"), ttl_value(77, "op"));

  m.insert(2, "a", "a", ValueType::Put);
  m.insert(2, "ab", "ab", ValueType::Put);
  EXPECT_EQ(m.seek_user_key("a")->user_key(), "a");
  EXPECT_EQ(m.first_entry()->next()->user_key(), "ab");
  EXPECT_FALSE(m.get(5, "abc").has_value());
}

TEST(MemTable, ReadsCutOffByLowestInsertedSequence) {
  // A memtable created at sequence 100 can still receive a write numbered 60 that raced the
  // freeze; a read at snapshot 70 must find it.
  MemTable m(1, 100);
  EXPECT_FALSE(m.get(1000, "k").has_value());
  m.insert_block(60, "k", 0, "v", ValueType::Put);
  EXPECT_EQ(m.min_sequence(), 60u);
  EXPECT_EQ(m.get(70, "k"), "v");
  EXPECT_FALSE(m.get(59, "k").has_value());
}

TEST(MemTable, ShardIndexRanges) {
  MemTable m(1, 1);
  EXPECT_FALSE(m.has_shard_indexes());
  for (uint64_t i : {40, 12, 55}) m.note_shard_index(7, i);
  auto r = m.shard_index_range(7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::make_pair(uint64_t{12}, uint64_t{55}));
  EXPECT_FALSE(m.shard_index_range(8).has_value());
  EXPECT_EQ(m.shard_index_ranges().size(), 1u);
}

TEST(MemTable, HeightsFollowQuarterProbability) {
  Arena arena;
  SkipList list(&arena);
  int counts[kMaxHeight + 1] = {};
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    int h = list.random_height();
    ASSERT_GE(h, 1);
    ASSERT_LE(h, kMaxHeight);
    ++counts[h];
  }
  EXPECT_NEAR(counts[1] / double(n), 0.75, 0.02);
  EXPECT_NEAR(counts[2] / double(n), 0.1875, 0.02);
}

std::string key_of(uint64_t i) {
  std::string k;
  put_big_endian64(&k, i * 0x9E3779B97F4A7C15ull);  // a bijection: distinct ids, scattered keys
  return k;
}

// Sixteen threads insert distinct keys (half of them ascending runs, half scattered) while
// readers walk the list; every walk is in order, and the final walk meets every entry once.
TEST(MemTable, ConcurrentInsertAndReadStress) {
  const int threads = 16;
  const int per_thread = testing::long_run() ? 200000 : 8000;
  MemTable m(1, 1);
  std::atomic<bool> done{false};
  std::atomic<int> reader_faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const MemEntry* prev = nullptr;
        for (const MemEntry* e = m.first_entry(); e != nullptr; e = e->next()) {
          if (prev && node_order(prev, e) >= 0) reader_faults.fetch_add(1);
          if (e->value().size() != 8 || decode_fixed64(e->value().data()) != e->sequence()) reader_faults.fetch_add(1);
          prev = e;
        }
        auto probe = m.get(UINT64_MAX >> 8, key_of(5));
        if (probe && probe->size() != 8) reader_faults.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        uint64_t id = t % 2 == 0 ? uint64_t(t) * per_thread + i : uint64_t(i) * threads + t;
        std::string key = t % 2 == 0 ? std::string("asc") + key_of(0) + std::to_string(1000000000 + id)
                                     : key_of(id);
        uint64_t seq = uint64_t(t) * per_thread + i + 1;
        std::string v;
        put_fixed64(&v, seq);
        m.insert_block(seq, key, 0, v, ValueType::Put);
      }
    });
  }
  for (auto& w : writers) w.join();
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(reader_faults.load(), 0);

  size_t n = 0;
  const MemEntry* prev = nullptr;
  std::vector<uint64_t> seqs;
  for (const MemEntry* e = m.first_entry(); e != nullptr; e = e->next(), ++n) {
    if (prev) ASSERT_LT(node_order(prev, e), 0) << "at " << n;
    seqs.push_back(e->sequence());
    prev = e;
  }
  EXPECT_EQ(n, size_t(threads) * per_thread);
  EXPECT_EQ(m.num_entries(), n);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "an entry met twice";
  // Every inserted key is found through the index levels too.
  for (int t = 1; t < threads; t += 2) {
    for (int i = 0; i < per_thread; i += 97) {
      uint64_t id = uint64_t(i) * threads + t;
      ASSERT_TRUE(m.get(UINT64_MAX >> 8, key_of(id)).has_value()) << id;
    }
  }
}

}  // namespace
}  // namespace corvane::engine

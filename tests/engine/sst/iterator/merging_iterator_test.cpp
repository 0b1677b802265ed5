#include "engine/sst/iterator/merging_iterator.h"

#include <gtest/gtest.h>

#include "../sst_test_util.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/snapshot.h"
#include "util/coding.h"

namespace corvane::engine::sst {
namespace {

constexpr uint64_t kNow = 1000000;

std::string ttl(uint64_t expire_at, std::string_view payload) {
  std::string v;
  put_fixed64(&v, expire_at);
  v.append(payload);
  return v;
}

struct E {
  std::string user;
  uint64_t seq;
  ValueType type;
  std::string value;
};

std::unique_ptr<InternalIterator> child(std::vector<E> entries) {
  std::vector<std::pair<std::string, std::string>> v;
  for (auto& e : entries) v.emplace_back(make_internal_key(e.user, e.seq, e.type), e.value);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return compare_internal_keys(a.first, b.first) < 0; });
  return std::make_unique<EntryVecIterator>(std::move(v));
}

// Records the calls it gets; concatenates operands.
class ConcatOperator final : public MergeOperator {
 public:
  mutable int full_calls = 0, partial_calls = 0;
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> existing,
                                        const std::vector<std::string_view>& operands) const override {
    ++full_calls;
    std::string out = existing ? std::string(*existing) : "";
    for (auto op : operands) out += "+" + std::string(op);
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view left,
                                           std::string_view right) const override {
    ++partial_calls;
    return std::string(left) + "|" + std::string(right);
  }
};

using View = std::vector<std::pair<std::string, std::string>>;

View scan(DbIterator& it) {
  View out;
  for (it.seek_to_first(); it.valid(); (void)it.next()) out.emplace_back(*it.key(), *it.value());
  return out;
}

std::unique_ptr<MergingIterator> merging(std::vector<std::vector<E>> children, uint64_t snapshot = kReadAll,
                                         std::shared_ptr<const MergeOperator> op = nullptr) {
  std::vector<std::unique_ptr<InternalIterator>> c;
  for (auto& ch : children) c.push_back(child(std::move(ch)));
  return std::make_unique<MergingIterator>(std::move(c), snapshot, std::move(op), kNow);
}

TEST(MergingIterator, ResolutionRules) {
  const std::string m0 = ttl(0, "op");
  struct Case {
    const char* name;
    std::vector<std::vector<E>> children;
    uint64_t snapshot;
    View want;
  } cases[] = {
      {"newest put wins across children",
       {{{"a", 5, ValueType::Put, "new"}}, {{"a", 3, ValueType::Put, "old"}, {"b", 1, ValueType::Put, "b"}}},
       kReadAll,
       {{"a", "new"}, {"b", "b"}}},
      {"delete hides older entries", {{{"a", 5, ValueType::Delete, ""}}, {{"a", 3, ValueType::Put, "old"}}}, kReadAll, {}},
      {"snapshot below the delete shows the put",
       {{{"a", 5, ValueType::Delete, ""}}, {{"a", 3, ValueType::Put, "old"}}},
       4,
       {{"a", "old"}}},
      {"only entries above the snapshot: absent", {{{"a", 9, ValueType::Put, "x"}, {"b", 1, ValueType::Put, "y"}}}, 5, {{"b", "y"}}},
      {"expired ttl hides older entries",
       {{{"a", 5, ValueType::PutWithTTL, ttl(kNow, "v")}, {"a", 2, ValueType::Put, "old"}}},
       kReadAll,
       {}},
      {"live ttl shows its payload", {{{"a", 5, ValueType::PutWithTTL, ttl(kNow + 1, "v")}}}, kReadAll, {{"a", "v"}}},
      {"merge without operator: newest operand, base ignored",
       {{{"a", 5, ValueType::Merge, ttl(0, "n")}, {"a", 4, ValueType::Merge, ttl(0, "o")}, {"a", 3, ValueType::Put, "base"}}},
       kReadAll,
       {{"a", "n"}}},
      {"merge without operator: expired newest operand dropped",
       {{{"a", 5, ValueType::Merge, ttl(10, "n")}, {"a", 4, ValueType::Merge, ttl(0, "o")}}},
       kReadAll,
       {{"a", "o"}}},
      {"merge over delete with only expired operands: absent",
       {{{"a", 5, ValueType::Merge, ttl(10, "n")}, {"a", 4, ValueType::Delete, ""}}, {{"b", 1, ValueType::Put, "b"}}},
       kReadAll,
       {{"b", "b"}}},
      {"same entry in memtable copy and table is produced once",
       {{{"a", 5, ValueType::Put, "v"}}, {{"a", 5, ValueType::Put, "v"}}},
       kReadAll,
       {{"a", "v"}}},
  };
  for (auto& c : cases) {
    auto it = merging(std::move(c.children), c.snapshot);
    EXPECT_EQ(scan(*it), c.want) << c.name;
  }
}

TEST(MergingIterator, MergeOperatorCalls) {
  auto op = std::make_shared<ConcatOperator>();
  auto with_base = merging({{{"k", 5, ValueType::Merge, ttl(0, "m2")}, {"k", 4, ValueType::Merge, ttl(0, "m1")}},
                            {{"k", 2, ValueType::Put, "base"}}},
                           kReadAll, op);
  EXPECT_EQ(scan(*with_base), (View{{"k", "base+m2+m1"}}));
  EXPECT_EQ(op->full_calls, 1);

  auto op2 = std::make_shared<ConcatOperator>();
  auto no_base = merging({{{"k", 5, ValueType::Merge, ttl(0, "new")}, {"k", 4, ValueType::Merge, ttl(0, "old")}}},
                         kReadAll, op2);
  EXPECT_EQ(scan(*no_base), (View{{"k", "new|old"}}));
  EXPECT_EQ(op2->partial_calls, 1);
}

TEST(MergingIterator, OperandInMemtableCopyAndTableCountsOnce) {
  auto op = std::make_shared<ConcatOperator>();
  // The operand at seq 5 was flushed while its memtable is still listed: it reaches the merge
  // through both children, and must be applied once.
  auto it = merging({{{"k", 5, ValueType::Merge, ttl(0, "m")}},
                     {{"k", 5, ValueType::Merge, ttl(0, "m")}, {"k", 1, ValueType::Put, "base"}}},
                    kReadAll, op);
  EXPECT_EQ(scan(*it), (View{{"k", "base+m"}}));
}

TEST(MergingIterator, SeekAndUnsupportedDirections) {
  auto it = merging({{{"a", 1, ValueType::Put, "1"}, {"c", 1, ValueType::Put, "3"}}, {{"b", 2, ValueType::Delete, ""}}});
  it->seek("b");
  ASSERT_TRUE(it->valid());
  EXPECT_EQ(*it->key(), "c");
  it->seek("a");
  EXPECT_EQ(*it->key(), "a");
  EXPECT_TRUE(it->status().ok());
  auto st = it->prev();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(it->valid());
  EXPECT_FALSE(it->status().ok());
  it->seek_to_first();
  EXPECT_TRUE(it->status().ok());
  it->seek_to_last();
  EXPECT_FALSE(it->valid());
  EXPECT_EQ(it->status().error().kind(), DbErrorKind::kInvalidArgument);
  EXPECT_FALSE(it->key().has_value());
}

TEST(MergingIterator, UnparsableKeysAreSkipped) {
  std::string bad_type = make_internal_key("b", 3, ValueType::Put);
  bad_type.back() = 9;
  std::vector<std::pair<std::string, std::string>> raw = {
      {make_internal_key("a", 1, ValueType::Put), "a"}, {bad_type, "x"}, {make_internal_key("c", 1, ValueType::Put), "c"}};
  std::vector<std::unique_ptr<InternalIterator>> c;
  c.push_back(std::make_unique<EntryVecIterator>(std::move(raw)));
  c.push_back(child({{"b", 1, ValueType::Put, "b"}}));
  MergingIterator it(std::move(c), kReadAll, nullptr, kNow);
  EXPECT_EQ(scan(it), (View{{"a", "a"}, {"b", "b"}, {"c", "c"}}));
}

TEST(MergingIterator, EmptyChildrenNeverValid) {
  auto it = merging({{}, {}});
  it->seek_to_first();
  EXPECT_FALSE(it->valid());
  EXPECT_TRUE(it->next().ok());
}

TEST(MergingIterator, OverTables) {
  testing::ScratchDir dir;
  testing::Entries older, newer;
  for (int i = 0; i < 200; ++i) older.emplace_back(make_internal_key(testing::user_key(i), 10, ValueType::Put), "old");
  for (int i = 0; i < 200; i += 2) newer.emplace_back(make_internal_key(testing::user_key(i), 20, ValueType::Delete), "");
  testing::build_table(dir.file("000001.sst"), 1, older);
  testing::build_table(dir.file("000002.sst"), 2, newer);
  std::vector<std::unique_ptr<InternalIterator>> c;
  c.push_back(std::make_unique<TwoLevelIterator>(*Table::open(2, dir.file("000002.sst"), nullptr, nullptr)));
  c.push_back(std::make_unique<TwoLevelIterator>(*Table::open(1, dir.file("000001.sst"), nullptr, nullptr)));
  MergingIterator it(std::move(c), kReadAll, nullptr);
  auto view = scan(it);
  ASSERT_EQ(view.size(), 100u);
  EXPECT_EQ(view[0].first, testing::user_key(1));
}

TEST(Iterators, VecAndError) {
  VecIterator v({{"a", "1"}, {"b", "2"}});
  v.seek_to_last();
  EXPECT_EQ(*v.key(), "b");
  EXPECT_TRUE(v.prev().ok());
  EXPECT_EQ(*v.key(), "a");
  v.seek("aa");
  EXPECT_EQ(*v.key(), "b");
  v.seek("c");
  EXPECT_FALSE(v.valid());
  VecIterator empty;
  empty.seek_to_first();
  EXPECT_FALSE(empty.valid());
  ErrorIterator e("scan aborted");
  e.seek_to_first();
  EXPECT_FALSE(e.valid());
  EXPECT_EQ(e.next().error().to_string(), "IO error: scan aborted");
  EXPECT_EQ(e.status().error().kind(), DbErrorKind::kIo);
}

TEST(SnapshotList, CountsAndOrder) {
  SnapshotList s;
  EXPECT_EQ(s.oldest(), UINT64_MAX);
  EXPECT_TRUE(s.sequences().empty());
  s.acquire(5);
  s.acquire(9);
  s.acquire(7);
  s.acquire(5);
  EXPECT_EQ(s.sequences(), (std::vector<uint64_t>{5, 7, 9}));
  s.release(5);
  EXPECT_EQ(s.oldest(), 5u);
  s.release(5);
  EXPECT_EQ(s.oldest(), 7u);
  s.release(42);
  EXPECT_EQ(s.sequences(), (std::vector<uint64_t>{7, 9}));
}

}  // namespace
}  // namespace corvane::engine::sst

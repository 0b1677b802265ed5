#include "engine/sst/iterator/read_path.h"

#include <gtest/gtest.h>

#include <map>

#include "../sst_test_util.h"
#include "engine/sst/value_meta.h"
#include "util/coding.h"

namespace corvane::engine::sst {
namespace {

using testing::ScratchDir;

std::string ttl(uint64_t expire_at, std::string_view payload) {
  std::string v;
  put_fixed64(&v, expire_at);
  v.append(payload);
  return v;
}

const uint64_t kFar = now_millis() + 3600 * 1000;

struct E {
  std::string user;
  uint64_t seq;
  ValueType type;
  std::string value;
};

class ReadPathTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemTable> memtable(const std::vector<E>& entries) {
    auto m = std::make_shared<MemTable>(1, 1);
    for (const auto& e : entries) m->insert(e.seq, e.user, e.value, e.type);
    return m;
  }
  // A table of the entries (sorted here) with the given number.
  std::shared_ptr<const FileMetaData> table(uint64_t number, std::vector<E> entries) {
    testing::Entries v;
    for (const auto& e : entries) v.emplace_back(make_internal_key(e.user, e.seq, e.type), e.value);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return compare_internal_keys(a.first, b.first) < 0; });
    auto meta = testing::build_table(dir_.file(table_file_name(number, false)), number, v);
    return std::make_shared<const FileMetaData>(std::move(meta));
  }
  ReadSources sources(std::shared_ptr<MemTable> active, FileList files, std::vector<std::shared_ptr<MemTable>> frozen = {}) {
    ReadSources s;
    if (active || !frozen.empty()) {
      auto set = std::make_shared<CfMemTables>();
      set->active = std::move(active);
      for (auto& f : frozen) set->frozen.push_back(std::move(f));
      s.memtables = set;
    }
    s.files = std::move(files);
    s.table_cache = cache_;
    return s;
  }
  static std::map<std::string, std::string> scan_all(DbIterator& it) {
    std::map<std::string, std::string> out;
    for (it.seek_to_first(); it.valid(); (void)it.next()) out.emplace(*it.key(), *it.value());
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<TableCache> cache_ =
      std::make_shared<TableCache>(dir_.path().string(), std::make_shared<BlockCache>(1 << 20, 4), default_filter_policy(), 100);
};

TEST_F(ReadPathTest, MemtableGet) {
  const uint64_t now = 1000;
  auto m = memtable({{"a", 5, ValueType::Put, "new"},
                     {"a", 3, ValueType::Put, "old"},
                     {"t", 4, ValueType::PutWithTTL, ttl(1000, "x")},
                     {"u", 4, ValueType::PutWithTTL, "short"},
                     {"m", 4, ValueType::Merge, ttl(0, "op")},
                     {"d", 4, ValueType::Delete, ""}});
  struct Case {
    const char* key;
    uint64_t bound;
    MemLookupKind kind;
    const char* value;
  } cases[] = {{"a", 10, MemLookupKind::Found, "new"},
               {"a", 4, MemLookupKind::Found, "old"},
               {"a", 2, MemLookupKind::NotFound, ""},
               {"t", 10, MemLookupKind::Deleted, ""},
               {"u", 10, MemLookupKind::Found, "short"},
               {"m", 10, MemLookupKind::MergePending, ""},
               {"d", 10, MemLookupKind::Deleted, ""},
               {"zz", 10, MemLookupKind::NotFound, ""}};
  for (const auto& c : cases) {
    auto r = memtable_get(*m, c.bound, c.key, now);
    EXPECT_EQ(r.kind, c.kind) << c.key << "@" << c.bound;
    EXPECT_EQ(r.value, c.value) << c.key << "@" << c.bound;
  }
}

TEST_F(ReadPathTest, MemtableOnlyAndExpiryReads) {
  auto older = memtable({{"k", 2, ValueType::Put, "base"}});
  auto newer = memtable({{"k", 5, ValueType::Merge, ttl(kFar, "op")}, {"p", 6, ValueType::Put, "pv"}});
  auto src = sources(newer, {}, {older});
  EXPECT_EQ(get_memtable_only(src.memtables.get(), "k", 100, now_millis()).kind, MemtableReadKind::Unknown);
  EXPECT_EQ(get_memtable_only(src.memtables.get(), "p", 100, now_millis()).value, "pv");
  EXPECT_EQ(get_memtable_only(nullptr, "p", 100, now_millis()).kind, MemtableReadKind::Unknown);
  auto entries = collect_memtable_entries(*src.memtables, "k", 100);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, ValueType::Merge);
  auto r = get_from_memtables_with_expiry(src.memtables.get(), "k", 100, now_millis());
  EXPECT_EQ(r.kind, ExpiryReadKind::Found);
  EXPECT_EQ(r.payload, "op");
  EXPECT_EQ(r.expire_at, kFar);
  EXPECT_EQ(get_from_memtables(src.memtables.get(), "k", 4, now_millis()), "base");
}

TEST_F(ReadPathTest, IteratorOverMemtablesAndTables) {
  auto f1 = table(1, {{"a", 1, ValueType::Put, "a1"}, {"b", 2, ValueType::Put, "b2"}, {"c", 3, ValueType::Put, "c3"}});
  // The memtable still lists the entry (c, 3) that was flushed into table 1.
  auto m = memtable({{"b", 7, ValueType::Delete, ""}, {"c", 3, ValueType::Put, "c3"}, {"d", 8, ValueType::Put, "d8"}});
  auto it = new_db_iterator(sources(m, {f1}), kReadAll);
  EXPECT_EQ(scan_all(*it), (std::map<std::string, std::string>{{"a", "a1"}, {"c", "c3"}, {"d", "d8"}}));
  auto at6 = new_db_iterator(sources(m, {f1}), 6);
  EXPECT_EQ(scan_all(*at6), (std::map<std::string, std::string>{{"a", "a1"}, {"b", "b2"}, {"c", "c3"}}));
  auto none = new_db_iterator(sources(nullptr, {}), kReadAll);
  none->seek_to_first();
  EXPECT_FALSE(none->valid());
  EXPECT_TRUE(none->status().ok());
}

TEST_F(ReadPathTest, VanishedTableGivesErrorIterator) {
  auto f1 = table(1, {{"a", 1, ValueType::Put, "a1"}});
  std::filesystem::remove(dir_.file("000001.sst"));
  auto it = new_db_iterator(sources(nullptr, {f1}), kReadAll);
  it->seek_to_first();
  EXPECT_FALSE(it->valid());
  auto st = it->status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kIo);
  EXPECT_EQ(st.error().detail().rfind("scan aborted: SST file 1 in the live version failed to open (IO error: ", 0), 0u)
      << st.error().detail();
}

TEST_F(ReadPathTest, LookupInTablesOrdersLevelZeroBySequence) {
  // Flushes ran in parallel: the lower-numbered file holds the newer entry.
  auto f7 = table(7, {{"k", 20, ValueType::Put, "newer"}, {"z", 1, ValueType::Put, "z"}});
  auto f9 = table(9, {{"k", 10, ValueType::Put, "older"}});
  std::vector<std::string> seen;
  auto st = lookup_in_tables(sources(nullptr, {f9, f7}), "k", kReadAll, [&](const ParsedInternalKey& k, std::string_view v) {
    seen.emplace_back(v);
    return false;
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"newer", "older"}));
  seen.clear();
  (void)lookup_in_tables(sources(nullptr, {f9, f7}), "k", 15, [&](const ParsedInternalKey&, std::string_view v) {
    seen.emplace_back(v);
    return true;  // settled at the first
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"older"}));
}

TEST_F(ReadPathTest, LookupInTablesOpensOnlyFilesWhoseRangeHoldsTheKey) {
  auto f1 = table(1, {{"b", 1, ValueType::Put, "b"}, {"m", 1, ValueType::Put, "m"}});
  std::filesystem::remove(dir_.file("000001.sst"));  // opening it would fail
  auto absorb = [](const ParsedInternalKey&, std::string_view) { return false; };
  EXPECT_TRUE(lookup_in_tables(sources(nullptr, {f1}), "m\x01", kReadAll, absorb).ok());
  EXPECT_TRUE(lookup_in_tables(sources(nullptr, {f1}), "a", kReadAll, absorb).ok());
  EXPECT_FALSE(lookup_in_tables(sources(nullptr, {f1}), "m", kReadAll, absorb).ok());
}

TEST_F(ReadPathTest, TableMaxSeq) {
  auto f1 = table(1, {{"k", 4, ValueType::Put, "a"}, {"k", 2, ValueType::Put, "b"}});
  auto f2 = table(2, {{"k", 9, ValueType::Delete, ""}});
  auto m = memtable({{"k", 50, ValueType::Put, "m"}, {"only", 60, ValueType::Put, "m"}});
  EXPECT_EQ(*table_max_seq_for_key(sources(m, {f1, f2}), "k"), 9u);
  EXPECT_EQ(*table_max_seq_for_key(sources(m, {f1, f2}), "only"), std::nullopt);
}

TEST_F(ReadPathTest, PrefixOperationsFollowTheReadRules) {
  auto f7 = table(7, {{"p/put-then-del", 1, ValueType::Put, "x"},
                      {"p/seq-decides", 10, ValueType::Put, "live"},
                      {"p/table-live", 1, ValueType::Put, "tv"},
                      {"p/ttl-live", 1, ValueType::PutWithTTL, ttl(kFar, "payload")},
                      {"q/other", 1, ValueType::Put, "no"}});
  auto f9 = table(9, {{"p/put-then-del", 2, ValueType::Delete, ""},
                      {"p/seq-decides", 5, ValueType::Delete, ""},
                      {"p/ttl-gone", 3, ValueType::PutWithTTL, ttl(1, "old")}});
  auto m = memtable({{"p/mem-deleted", 20, ValueType::Delete, ""},
                     {"p/table-live", 21, ValueType::Delete, ""},
                     {"p/merged", 22, ValueType::Merge, ttl(0, "operand")}});
  auto src = sources(m, {f7, f9});
  auto deleted = deleted_keys_with_prefix(src, "p/");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, (std::unordered_set<std::string>{"p/mem-deleted", "p/table-live", "p/put-then-del", "p/ttl-gone"}));
  std::map<std::string, std::string> live;
  ASSERT_TRUE(for_each_live_with_prefix(src, "p/", [&](std::string_view k, std::string_view v) {
                live.emplace(k, v);
              }).ok());
  EXPECT_EQ(live, (std::map<std::string, std::string>{
                      {"p/merged", "operand"}, {"p/seq-decides", "live"}, {"p/ttl-live", "payload"}}));
  std::map<std::string, std::string> all;
  ASSERT_TRUE(for_each_live_with_prefix(src, "", [&](std::string_view k, std::string_view v) { all.emplace(k, v); }).ok());
  EXPECT_EQ(all.size(), 4u);
}

class ScanTest : public ReadPathTest {
 protected:
  void SetUp() override {
    std::vector<E> t, mem;
    for (int i = 0; i < 300; ++i) {
      char k[16];
      snprintf(k, sizeof(k), "k%04d", i);
      (i % 2 ? t : mem).push_back({k, static_cast<uint64_t>(i + 1), ValueType::Put, std::string("v") + k});
    }
    m_ = memtable(mem);
    f_ = table(3, t);
  }
  std::vector<std::string> keys(const ScanPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.key);
    return out;
  }
  std::shared_ptr<MemTable> m_;
  std::shared_ptr<const FileMetaData> f_;
};

TEST_F(ScanTest, LimitsCursorsAndBounds) {
  auto src = sources(m_, {f_});
  struct Case {
    const char* name;
    ScanRequest req;
    size_t count;
    const char* first;
    const char* last;
    bool continued;
  } cases[] = {
      {"limit 0 means 100", {"k", "", 0, kReadAll, "", ""}, 100, "k0000", "k0099", true},
      {"limit capped", {"k", "", 20000, kReadAll, "", ""}, 300, "k0000", "k0299", false},
      {"cursor skips itself", {"k", "k0010", 5, kReadAll, "", ""}, 5, "k0011", "k0015", true},
      {"start overrides a smaller cursor", {"", "k0001", 3, kReadAll, "k0100", ""}, 3, "k0100", "k0102", true},
      {"end is exclusive", {"", "", 1000, kReadAll, "k0290", "k0295"}, 5, "k0290", "k0294", false},
      {"prefix stops even with a start outside", {"k01", "", 1000, kReadAll, "k0050", ""}, 100, "k0100", "k0199", false},
      {"read bound hides newer writes", {"", "", 1000, 10, "", ""}, 10, "k0000", "k0009", false},
  };
  for (const auto& c : cases) {
    auto p = scan_with_seq(src, c.req);
    ASSERT_TRUE(p.ok()) << c.name;
    auto k = keys(*p);
    ASSERT_EQ(k.size(), c.count) << c.name;
    EXPECT_EQ(k.front(), c.first) << c.name;
    EXPECT_EQ(k.back(), c.last) << c.name;
    EXPECT_EQ(!p->continuation.empty(), c.continued) << c.name;
    if (c.continued) EXPECT_EQ(p->continuation, c.last) << c.name;
  }
  // Exactly full page: continuation set, and the next page is empty.
  ScanRequest full{"k02", "", 100, kReadAll, "", ""};
  auto p = *scan_with_seq(src, full);
  EXPECT_EQ(p.continuation, "k0299");
  full.after = p.continuation;
  auto next = *scan_with_seq(src, full);
  EXPECT_TRUE(next.entries.empty());
  EXPECT_TRUE(next.continuation.empty());
  EXPECT_EQ(p.entries[5].sequence, 206u);
}

TEST_F(ScanTest, DeleteByPrefixInPagesAndChunks) {
  std::vector<E> many;
  for (int i = 0; i < 2500; ++i) many.push_back({"d/" + std::to_string(100000 + i), 1000u + i, ValueType::Put, "v"});
  auto active = memtable(many);
  uint64_t seq = 10000;
  std::vector<size_t> batches;
  auto n = delete_by_prefix([&]() -> DbResult<ReadSources> { return sources(active, {f_}); }, "d/",
                            [&] { return seq; },
                            [&](const std::vector<std::string>& keys) -> DbStatus {
                              batches.push_back(keys.size());
                              for (const auto& k : keys) active->insert(++seq, k, "", ValueType::Delete);
                              return DbStatus();
                            });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2500u);
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
  auto empty = delete_by_prefix([&]() -> DbResult<ReadSources> { return sources(active, {}); }, "", [] { return 0ull; },
                                [](const std::vector<std::string>&) { return DbStatus(); });
  EXPECT_EQ(empty.error().detail(), "delete_by_prefix: prefix must be non-empty");
}

TEST(SplitKey, BoundaryAndSamplingPasses) {
  auto file = [](std::string s, std::string g, uint64_t size) {
    return std::make_shared<const FileMetaData>(FileMetaData::make(1, size, 1, make_internal_key(s, 1, ValueType::Put),
                                                                   make_internal_key(g, 1, ValueType::Put)));
  };
  int sampled = 0;
  auto sampler = [&](std::vector<std::pair<std::string, std::string>> keys) {
    return [&sampled, keys]() -> std::unique_ptr<DbIterator> {
      ++sampled;
      return std::make_unique<VecIterator>(keys);
    };
  };
  FileList two = {file("b", "c", 10), file("m", "z", 30)};
  auto r = find_split_key(two, "", "", sampler({}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "m");
  EXPECT_EQ(r->second, 40u);
  EXPECT_EQ(sampled, 0);

  auto s = find_split_key(two, "m", "", sampler({{"m", ""}, {"n", ""}, {"o", ""}, {"p", ""}, {"q", ""}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->second, 30u);
  EXPECT_EQ(s->first, "p");  // n, o, p, q gathered (m is the start itself): position 2
  EXPECT_EQ(sampled, 1);

  FileList empty_files = {file("a", "b", 0)};
  EXPECT_FALSE(find_split_key(empty_files, "", "", sampler({{"a", ""}, {"b", ""}})).has_value());

  for (auto [keys, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"a", "b"}, "b"}, {{"a", "b", "c"}, "b"}, {{"a", "b", "c", "d"}, "c"}}) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (auto& k : keys) kv.emplace_back(k, "");
    auto got = find_split_key({file("a", "z", 5)}, "", "", sampler(kv));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, want);
  }
  setenv("CORVANE_SPLIT_SAMPLE_MAX", "1", 1);
  EXPECT_FALSE(find_split_key({file("a", "z", 5)}, "", "", sampler({{"a", ""}, {"b", ""}})).has_value());
  setenv("CORVANE_SPLIT_SAMPLE_MAX", "bogus", 1);
  EXPECT_TRUE(find_split_key({file("a", "z", 5)}, "", "", sampler({{"a", ""}, {"b", ""}})).has_value());
  unsetenv("CORVANE_SPLIT_SAMPLE_MAX");
}

}  // namespace
}  // namespace corvane::engine::sst

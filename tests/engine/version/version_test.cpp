#include "engine/version/version.h"

#include <gtest/gtest.h>

#include "../sst/sst_test_util.h"
#include "engine/sst/table_cache.h"

namespace corvane::engine::version {
namespace {

using sst::testing::ScratchDir;

std::string ik(std::string_view user, uint64_t seq, ValueType t = ValueType::Put) {
  return make_internal_key(user, seq, t);
}

class VersionTest : public ::testing::Test {
 protected:
  VersionTest()
      : cache_(std::make_shared<sst::TableCache>(dir_.path().string(), std::make_shared<sst::BlockCache>(1 << 20, 4),
                                                 nullptr, 64)),
        base_(std::nullopt, cache_) {}

  // Writes a table of (user key, seq, type, value) rows and returns its record.
  FileMetaData table(uint64_t number, std::vector<std::tuple<std::string, uint64_t, ValueType, std::string>> rows) {
    sst::testing::Entries entries;
    for (auto& [k, s, t, v] : rows) entries.emplace_back(ik(k, s, t), v);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return compare_internal_keys(a.first, b.first) < 0; });
    return sst::testing::build_table(dir_.file(sst::table_file_name(number, false)), number, entries);
  }

  std::shared_ptr<const Version> with(std::vector<std::pair<uint8_t, FileMetaData>> files) {
    VersionEdit e;
    e.add_files = std::move(files);
    return Version::apply_edit(base_, e);
  }

  ScratchDir dir_;
  std::shared_ptr<sst::TableCache> cache_;
  Version base_;
};

TEST_F(VersionTest, ApplyEditIgnoresDeepLevelsAndAppliesDeletesFirst) {
  VersionEdit e;
  e.add_files.emplace_back(9, FileMetaData::make(1, 1, 1, ik("a", 1), ik("b", 1)));
  e.del_files.emplace_back(7, 1);
  auto v = Version::apply_edit(base_, e);
  EXPECT_EQ(v->num_files(), 0u);

  auto v1 = with({{1, FileMetaData::make(5, 1, 1, ik("a", 1), ik("b", 1))}});
  VersionEdit replace;
  replace.del_files.emplace_back(1, 5);
  replace.add_files.emplace_back(1, FileMetaData::make(5, 2, 2, ik("a", 1), ik("c", 1)));
  auto v2 = Version::apply_edit(*v1, replace);
  ASSERT_EQ(v2->files(1).size(), 1u);
  EXPECT_EQ(v2->files(1)[0]->file_size, 2u);
  EXPECT_EQ(v1->files(1)[0]->file_size, 1u);  // the base is untouched
}

TEST_F(VersionTest, LevelsStayOrdered) {
  auto v = with({{0, FileMetaData::make(1, 1, 1, ik("a", 1), ik("c", 1))},
                 {0, FileMetaData::make(2, 1, 1, ik("a", 1), ik("a", 1))},
                 {0, FileMetaData::make(3, 1, 1, ik("a", 1), ik("b", 1))},
                 {2, FileMetaData::make(4, 1, 1, ik("k", 5), ik("m", 1))},
                 {2, FileMetaData::make(5, 1, 1, ik("k", 9), ik("k", 6))},
                 {2, FileMetaData::make(6, 1, 1, ik("d", 1), ik("e", 1))}});
  std::vector<uint64_t> l0, l2;
  for (const auto& f : v->files(0)) l0.push_back(f->file_number);
  for (const auto& f : v->files(2)) l2.push_back(f->file_number);
  EXPECT_EQ(l0, (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(l2, (std::vector<uint64_t>{6, 5, 4}));  // equal user keys: newer sequence first
}

TEST_F(VersionTest, VersionsBuiltFromOneEntryShareTheCompactionFlag) {
  VersionEdit e;
  e.add_files.emplace_back(1, FileMetaData::make(5, 1, 1, ik("a", 1), ik("b", 1)));
  auto a = Version::apply_edit(base_, e);
  auto b = Version::apply_edit(base_, e);
  a->files(1)[0]->being_compacted->store(true);
  EXPECT_TRUE(b->files(1)[0]->being_compacted->load());
}

TEST_F(VersionTest, GetResolvesAcrossLevels) {
  auto f10 = table(10, {{"k", 5, ValueType::Put, "old"}, {"x", 3, ValueType::Put, "x0"}});
  auto f11 = table(11, {{"k", 8, ValueType::Put, "new"}});
  auto f12 = table(12, {{"d", 9, ValueType::Delete, ""}});
  auto f20 = table(20, {{"d", 1, ValueType::Put, "deep"}, {"e", 1, ValueType::Put, "e-deep"}});
  auto f21 = table(21, {{"p", 1, ValueType::Put, "p1"}, {"q", 1, ValueType::Put, "q1"}});
  auto f22 = table(22, {{"t", 1, ValueType::Put, "t1"}});
  auto v = with({{0, f10}, {0, f11}, {0, f12}, {2, f20}, {1, f21}, {1, f22}});

  struct Case {
    std::string key;
    std::optional<std::string> value;
  } cases[] = {
      {"k", "new"}, {"x", "x0"}, {"d", std::nullopt}, {"e", "e-deep"}, {"p", "p1"}, {"t", "t1"},
      {"r", std::nullopt},  // between the two level-1 files
      {"zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = v->get(c.key);
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().to_string();
    if (c.value) {
      ASSERT_TRUE(r->has_value()) << c.key;
      EXPECT_EQ((*r)->second, *c.value) << c.key;
    } else {
      EXPECT_FALSE(r->has_value()) << c.key;
    }
  }
  std::vector<std::string_view> keys;
  for (const auto& c : cases) keys.push_back(c.key);
  keys.push_back("k");
  auto m = v->multi_get(keys);
  ASSERT_TRUE(m.ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*m)[i].has_value(), cases[i].value.has_value()) << cases[i].key;
    if ((*m)[i]) EXPECT_EQ((*m)[i]->second, *cases[i].value);
  }
  EXPECT_EQ((*m).back()->second, "new");
  EXPECT_TRUE(v->multi_get({})->empty());
}

TEST_F(VersionTest, LevelZeroIsDecidedBySequenceNotFileNumber) {
  // Parallel flushes: file 31 was numbered later but holds older entries than file 30.
  auto newer = table(30, {{"k", 50, ValueType::Put, "seq50"}, {"gone", 60, ValueType::Delete, ""}});
  auto older = table(31, {{"k", 20, ValueType::Put, "seq20"}, {"gone", 10, ValueType::Put, "alive"},
                          {"only", 5, ValueType::Put, "o"}});
  auto v = with({{0, older}, {0, newer}});
  struct Case {
    std::string key;
    std::optional<std::string> value;
  } cases[] = {{"k", "seq50"}, {"gone", std::nullopt}, {"only", "o"}};
  std::vector<std::string_view> keys;
  for (const auto& c : cases) {
    keys.push_back(c.key);
    auto r = v->get(c.key);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.value.has_value()) << c.key;
    if (*r && c.value) EXPECT_EQ((*r)->second, *c.value) << c.key;
  }
  auto m = v->multi_get(keys);
  ASSERT_TRUE(m.ok());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*m)[i].has_value(), cases[i].value.has_value()) << cases[i].key;
    if ((*m)[i] && cases[i].value) EXPECT_EQ((*m)[i]->second, *cases[i].value) << cases[i].key;
  }
}

TEST_F(VersionTest, GetNeverOpensGraphTablesOrSkippedFiles) {
  // File records whose files do not exist: opening one would fail the lookup.
  auto graph = FileMetaData::make(30, 1, 1, ik("a", 1), ik("z", 1));
  graph.file_type = FileType::GraphSst;
  auto gap_left = FileMetaData::make(31, 1, 1, ik("a", 1), ik("c", 1));
  auto gap_right = FileMetaData::make(32, 1, 1, ik("m", 1), ik("p", 1));
  auto v = with({{0, graph}, {1, gap_left}, {1, gap_right}});
  auto r = v->get("f");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->has_value());
  auto m = v->multi_get({"f", "h"});
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(v->get("b").ok());  // a file that must be read and is missing is an error
}

TEST_F(VersionTest, OverlappingFilesCompareUserKeysInclusively) {
  auto v = with({{1, FileMetaData::make(1, 1, 1, ik("a", 9), ik("c", 1))},
                 {1, FileMetaData::make(2, 1, 1, ik("e", 9), ik("g", 1))},
                 {1, FileMetaData::make(3, 1, 1, ik("k", 9), ik("m", 1))},
                 {0, FileMetaData::make(4, 1, 1, ik("f", 9), ik("z", 1))}});
  auto nums = [](const std::vector<FilePtr>& fs) {
    std::vector<uint64_t> out;
    for (const auto& f : fs) out.push_back(f->file_number);
    return out;
  };
  // "c" with a lower sequence sorts after ("c", 1) in internal order but is the same user key.
  EXPECT_EQ(nums(v->overlapping_files(1, ik("c", 0), ik("e", 100))), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(nums(v->overlapping_files(1, ik("h", 1), ik("j", 1))), std::vector<uint64_t>{});
  EXPECT_EQ(nums(v->overlapping_files(1, ik("g", 1), ik("k", 1))), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(nums(v->overlapping_files(0, ik("a", 1), ik("f", 1))), std::vector<uint64_t>{4});
  EXPECT_TRUE(v->overlapping_files(7, ik("a", 1), ik("z", 1)).empty());
}

TEST_F(VersionTest, MaxGraphCoveredRaftIndex) {
  auto g1 = FileMetaData::make(1, 1, 1, ik("a", 1), ik("b", 1));
  g1.file_type = FileType::GraphSst;
  g1.covered_raft_index = 40;
  auto g2 = g1;
  g2.file_number = 2;
  g2.covered_raft_index = 70;
  auto kv = FileMetaData::make(3, 1, 1, ik("a", 1), ik("b", 1));
  kv.covered_raft_index = 100;  // not a graph table: ignored
  EXPECT_EQ(with({{0, g1}, {3, g2}, {0, kv}})->max_graph_covered_raft_index(), 70u);
  EXPECT_EQ(base_.max_graph_covered_raft_index(), 0u);
}

}  // namespace
}  // namespace corvane::engine::version

#include <gtest/gtest.h>

#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using namespace testing;

std::string ik(std::string_view k, uint64_t seq = 1) { return make_internal_key(k, seq, ValueType::Put); }

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vs_ = db_.must_open();
    ASSERT_TRUE(vs_->create_column_family(ColumnFamilyData::make(7, CfType::User, "other", vs_->table_cache()), nullptr).ok());
    // cf 1: L0 {10: a..c, 11: e..g}, L1 {12: a..b, 13: c..d, 14: x..z}
    VersionEdit e;
    e.cf_id = 1;
    e.add_files.emplace_back(0, FileMetaData::make(10, 1, 1, ik("a"), ik("c", 9)));
    e.add_files.emplace_back(0, FileMetaData::make(11, 1, 1, ik("e"), ik("g")));
    e.add_files.emplace_back(1, FileMetaData::make(12, 1, 1, ik("a"), ik("b")));
    e.add_files.emplace_back(1, FileMetaData::make(13, 1, 1, ik("c", 1), ik("d")));
    e.add_files.emplace_back(1, FileMetaData::make(14, 1, 1, ik("x"), ik("z")));
    auto g = FileMetaData::make(15, 1, 1, ik("a"), ik("z"));
    g.file_type = FileType::GraphSst;
    e.add_files.emplace_back(2, g);
    ASSERT_TRUE(apply(*vs_, e).ok());
  }

  FilePtr file(uint64_t number) const {
    for (const auto& level : vs_->try_column_family(1)->current()->levels())
      for (const auto& f : level)
        if (f->file_number == number) return f;
    return nullptr;
  }
  CompactionPlan plan(uint32_t cf, uint64_t upper_level, std::vector<uint64_t> upper, std::vector<uint64_t> lower) {
    CompactionPlan p;
    p.cf_id = cf;
    p.upper_level = upper_level;
    p.lower_level = p.output_level = upper_level + 1;
    for (auto n : upper) p.upper_inputs.push_back(file(n));
    for (auto n : lower) p.lower_inputs.push_back(file(n));
    return p;
  }

  DbDir db_;
  std::shared_ptr<VersionSet> vs_;
};

TEST_F(RegistrationTest, StalePlansAreRefusedWithoutSideEffects) {
  CompactionPlan p = plan(1, 0, {10}, {12});
  VersionEdit gone;
  gone.cf_id = 1;
  gone.del_files.emplace_back(0, 10);
  ASSERT_TRUE(apply(*vs_, gone).ok());
  LogCapture cap("corvane::engine::version::version_set");
  EXPECT_FALSE(vs_->try_register_compaction(p));
  EXPECT_TRUE(cap.contains("rejecting stale compaction plan: file 10 no longer in L0"));
  EXPECT_FALSE(p.upper_inputs[0]->being_compacted->load());
  EXPECT_FALSE(p.lower_inputs[0]->being_compacted->load());
  EXPECT_FALSE(vs_->try_register_compaction(CompactionPlan{}));
}

TEST_F(RegistrationTest, ConflictsCompareUserKeysInclusively) {
  // 12 covers a..b, 13 covers c..d: disjoint.
  ASSERT_TRUE(vs_->try_register_compaction(plan(1, 1, {12}, {})));
  ASSERT_TRUE(vs_->try_register_compaction(plan(1, 1, {13}, {})));
  // L0 file 10 (a..c) meets both running ranges.
  EXPECT_FALSE(vs_->try_register_compaction(plan(1, 0, {10}, {})));
  // 10 ends at ("c", 9), which sorts before 13's ("c", 1) as bytes; as user keys they touch.
  vs_->finish_compaction(plan(1, 1, {12}, {}));
  EXPECT_FALSE(vs_->try_register_compaction(plan(1, 0, {10}, {})));
  // Disjoint again: e..g against c..d.
  EXPECT_TRUE(vs_->try_register_compaction(plan(1, 0, {11}, {})));
  // A graph-only plan overlapping key-value compactions registers when no file is shared.
  EXPECT_TRUE(vs_->try_register_compaction(plan(1, 2, {15}, {})));
  EXPECT_FALSE(vs_->try_register_compaction(plan(1, 2, {15}, {})));
  EXPECT_EQ(vs_->files_being_compacted(1), (std::unordered_set<uint64_t>{13, 11, 15}));
  EXPECT_TRUE(file(13)->being_compacted->load());
  EXPECT_EQ(vs_->live_file_numbers().count(13), 1u);
}

TEST_F(RegistrationTest, OtherFamiliesNeverConflict) {
  ASSERT_TRUE(vs_->try_register_compaction(plan(1, 1, {12}, {})));
  CompactionPlan other = plan(7, 1, {12}, {});  // same records, family 7 (unknown files there: no staleness check)
  other.cf_id = 7;
  VersionEdit e;
  e.cf_id = 7;
  e.add_files.emplace_back(1, *file(12));
  ASSERT_TRUE(apply(*vs_, e).ok());
  EXPECT_TRUE(vs_->try_register_compaction(other));
}

TEST_F(RegistrationTest, FinishNeedsTheSameOrder) {
  CompactionPlan p = plan(1, 0, {10}, {12, 13});
  ASSERT_TRUE(vs_->try_register_compaction(p));
  CompactionPlan reordered = plan(1, 0, {10}, {13, 12});
  vs_->finish_compaction(reordered);
  EXPECT_FALSE(file(12)->being_compacted->load());
  EXPECT_EQ(vs_->files_being_compacted(1).size(), 3u);  // registration still in place
  vs_->finish_compaction(p);
  EXPECT_TRUE(vs_->files_being_compacted(1).empty());
}

TEST_F(RegistrationTest, StaleListingAndForcedClears) {
  ASSERT_TRUE(vs_->try_register_compaction(plan(1, 1, {12}, {})));
  ASSERT_TRUE(vs_->try_register_compaction(plan(1, 1, {14}, {})));
  auto all = vs_->stale_compactions(std::chrono::seconds(0));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].file_numbers, std::vector<uint64_t>{12});
  EXPECT_TRUE(vs_->stale_compactions(std::chrono::hours(1)).empty());

  EXPECT_FALSE(vs_->force_clear_compaction(1, {12, 14}));
  EXPECT_TRUE(file(12)->being_compacted->load());
  EXPECT_TRUE(vs_->force_clear_compaction(1, {12}));
  EXPECT_FALSE(file(12)->being_compacted->load());
  EXPECT_TRUE(file(14)->being_compacted->load());

  // Flags without a registration are orphans.
  file(10)->being_compacted->store(true);
  file(11)->being_compacted->store(true);
  EXPECT_EQ(vs_->clear_orphaned_being_compacted(1), 2u);
  EXPECT_TRUE(file(14)->being_compacted->load());
  EXPECT_EQ(vs_->clear_orphaned_being_compacted(99), 0u);
}

}  // namespace
}  // namespace corvane::engine::version

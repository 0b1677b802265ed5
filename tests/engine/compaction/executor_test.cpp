#include "engine/compaction/executor.h"

#include <gtest/gtest.h>

#include "engine/compaction/strategy.h"
#include "fixture.h"

namespace corvane::engine::compaction {
namespace {

using testing::Entry;
using testing::merge_value;
using version::testing::LogCapture;

std::string key(int i) {
  char b[16];
  snprintf(b, sizeof(b), "k%04d", i);
  return b;
}

std::string ttl_value(uint64_t expire_at, const std::string& v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((expire_at >> (8 * i)) & 0xff);
  return s + v;
}

std::string dump(const std::vector<Entry>& es, const std::string& k) {
  std::string out;
  for (const auto& e : es)
    if (e.key == k)
      out += fmt::format(" ({} {} {})", e.seq, static_cast<int>(e.type),
                         e.value.size() >= 8 && e.type != ValueType::Put ? e.value.substr(8) : e.value);
  return out;
}

class ExecutorTest : public testing::CompactionFixture {
 protected:
  // Level 2 and level 1 hold older data, level 0 the newest; returns every level-0 file.
  std::vector<FilePtr> lay_out(std::mt19937_64& rng, int keys, uint64_t* seq) {
    auto pick_type = [&](bool allow_merge) {
      int r = static_cast<int>(rng() % 100);
      if (r < 40 || (!allow_merge && r < 75)) return ValueType::Put;
      if (r < 55) return ValueType::Delete;
      if (r < 90) return allow_merge ? ValueType::Merge : ValueType::Put;
      return ValueType::PutWithTTL;
    };
    auto entry = [&](int k, bool allow_merge) {
      Entry e{key(k), ++*seq, pick_type(allow_merge), {}};
      switch (e.type) {
        case ValueType::Put: e.value = std::to_string(rng() % 1000); break;
        case ValueType::Merge: e.value = merge_value(static_cast<int64_t>(rng() % 10)); break;
        case ValueType::PutWithTTL:
          e.value = ttl_value(rng() % 2 ? 1 : sst::now_millis() + 3600'000, std::to_string(rng() % 1000));
          break;
        case ValueType::Delete: break;
      }
      return e;
    };
    std::vector<Entry> l2;
    for (int k = 0; k < keys; k += 3) l2.push_back(entry(k, false));
    add_table(2, l2);
    for (int part = 0; part < 4; ++part) {
      std::vector<Entry> l1;
      for (int k = part * keys / 4; k < (part + 1) * keys / 4; ++k)
        if (rng() % 2) l1.push_back(entry(k, true));
      if (!l1.empty()) add_table(1, l1);
    }
    std::vector<FilePtr> l0;
    for (int f = 0; f < 5; ++f) {
      std::vector<Entry> es;
      std::set<int> used;
      for (int i = 0; i < keys / 2; ++i) {
        int k = static_cast<int>(rng() % static_cast<uint64_t>(keys));
        if (used.insert(k).second) es.push_back(entry(k, true));
      }
      l0.push_back(add_table(0, es));
    }
    return l0;
  }

  void expect_same_views(const std::vector<Entry>& before, const std::vector<Entry>& after, int keys,
                         const std::vector<uint64_t>& snapshots) {
    std::vector<uint64_t> reads = snapshots;
    reads.push_back(kMaxSequence);
    for (int k = 0; k < keys; ++k)
      for (uint64_t s : reads)
        EXPECT_EQ(testing::visible(before, key(k), s, *merge_), testing::visible(after, key(k), s, *merge_))
            << key(k) << " at snapshot " << s << dump(before, key(k)) << " || " << dump(after, key(k));
  }
};

class FoldTest : public ExecutorTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FoldTest, KeepsWhatEverySnapshotReads) {
  {
    const uint64_t subcompactions = GetParam();
    std::mt19937_64 rng(42 + subcompactions);
    uint64_t seq = 0;
    constexpr int kKeys = 400;
    auto l0 = lay_out(rng, kKeys, &seq);
    std::vector<uint64_t> snapshots = {seq / 4, seq / 2, seq * 3 / 4};
    auto before = read_version();
    auto plan = build_plan(*cf_->current(), {}, cf_->id(), 0, l0);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(vs_->try_register_compaction(*plan));
    auto exec = executor(options(subcompactions, 2048), snapshots);
    EXPECT_EQ(exec->plan_subranges(*plan).size(), subcompactions);
    auto r = exec->execute(*plan);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(apply_compaction_result(apply_context(), *plan, *r).ok());
    vs_->finish_compaction(*plan);
    EXPECT_TRUE(cf_->current()->files(0).empty());
    // Outputs of level 1 do not overlap in user keys.
    const auto& l1 = cf_->current()->files(1);
    for (size_t i = 1; i < l1.size(); ++i)
      EXPECT_LT(version::bound_user_key(l1[i - 1]->largest_key), version::bound_user_key(l1[i]->smallest_key));
    expect_same_views(before, read_version(), kKeys, snapshots);
    // And once the snapshots are gone, a compaction into the bottom level keeps the newest view.
    auto all = cf_->current()->files(1);
    CompactionPlan down = *build_plan(*cf_->current(), {}, cf_->id(), 1, all);
    ASSERT_TRUE(vs_->try_register_compaction(down));
    auto r2 = executor(options(subcompactions, 2048))->execute(down);
    ASSERT_TRUE(r2.ok());
    ASSERT_TRUE(apply_compaction_result(apply_context(), down, *r2).ok());
    vs_->finish_compaction(down);
    expect_same_views(before, read_version(), kKeys, {});
    for (const auto& f : files_in_sst_dir()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(SubCompactions, FoldTest, ::testing::Values(1, 4));

TEST_F(ExecutorTest, SplitsIntoSubRangesAndAFailedRangeLeavesNoFile) {
  std::mt19937_64 rng(7);
  uint64_t seq = 0;
  auto l0 = lay_out(rng, 400, &seq);
  auto plan = build_plan(*cf_->current(), {}, cf_->id(), 0, l0);
  ASSERT_TRUE(plan);
  auto before_files = files_in_sst_dir();
  auto exec = executor(options(4, 2048));
  {
    LogCapture logs("corvane::engine::compaction::executor");
    exec->fail_range_for_testing(2);
    auto r = exec->execute(*plan);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(logs.contains("splitting into 4 sub-ranges"));
  }
  EXPECT_EQ(files_in_sst_dir(), before_files);
  exec->fail_range_for_testing(std::nullopt);
  auto r = exec->execute(*plan);
  ASSERT_TRUE(r.ok());
  for (size_t i = 1; i < r->new_files.size(); ++i)
    EXPECT_LT(version::bound_user_key(r->new_files[i - 1]->largest_key),
              version::bound_user_key(r->new_files[i]->smallest_key));
}

TEST_F(ExecutorTest, BoundaryChoice) {
  // 10 candidate keys from 5 lower files and 4 sub-compactions: boundaries at 2, 4 and 6.
  CompactionPlan p;
  for (int i = 0; i < 5; ++i) {
    auto f = std::make_shared<sst::FileMetaData>(
        sst::FileMetaData::make(100 + i, 1 << 20, 1, make_internal_key(key(i * 10), 1, ValueType::Put),
                                make_internal_key(key(i * 10 + 5), 1, ValueType::Put)));
    p.lower_inputs.push_back(f);
  }
  p.upper_inputs = {p.lower_inputs[0], p.lower_inputs[1]};
  auto ranges = executor(options(4, 1024))->plan_subranges(p);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(*ranges[0].end, key(10));
  EXPECT_EQ(*ranges[1].end, key(20));
  EXPECT_EQ(*ranges[2].end, key(30));
  EXPECT_FALSE(ranges[3].end);
  // Input no larger than the target: one run.
  EXPECT_EQ(executor(options(4, 10 << 20))->plan_subranges(p).size(), 1u);
}

TEST_F(ExecutorTest, TrivialMoveKeepsTheFile) {
  auto f = add_table(0, {Entry{"a", 1, ValueType::Put, "1"}});
  auto plan = build_plan(*cf_->current(), {}, cf_->id(), 0, {f});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(vs_->try_register_compaction(*plan));
  LogCapture logs("corvane::engine::compaction::executor");
  auto r = executor(options())->execute(*plan);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(logs.contains("trivial move: file_number="));
  EXPECT_EQ(r->moved_files, std::vector<uint64_t>{f->file_number});
  ASSERT_TRUE(apply_compaction_result(apply_context(), *plan, *r).ok());
  vs_->finish_compaction(*plan);
  EXPECT_EQ(pending_.size(), 0u);
  ASSERT_EQ(cf_->current()->files(1).size(), 1u);
  EXPECT_EQ(cf_->current()->files(1)[0]->file_number, f->file_number);
  EXPECT_TRUE(std::filesystem::exists(sst::table_file_path_in(sst_dir(), f->file_number, false, std::nullopt)));
}

TEST_F(ExecutorTest, StaleResultIsDiscarded) {
  auto a = add_table(0, {Entry{"a", 2, ValueType::Put, "new"}});
  auto b = add_table(0, {Entry{"a", 1, ValueType::Put, "old"}});
  auto plan = build_plan(*cf_->current(), {}, cf_->id(), 0, {a, b});
  ASSERT_TRUE(plan);
  auto r = executor(options())->execute(*plan);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->new_files.size(), 1u);
  // A truncation removes an input while the merge ran.
  version::VersionEdit e;
  e.cf_id = cf_->id();
  e.del_files.emplace_back(0, a->file_number);
  ASSERT_TRUE(vs_->log_and_apply({std::move(e)}, true).ok());
  LogCapture logs("corvane::engine::compaction::apply");
  auto st = apply_compaction_result(apply_context(), *plan, *r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("superseded"), std::string::npos);
  EXPECT_TRUE(logs.contains("discarding compaction result"));
  EXPECT_FALSE(std::filesystem::exists(
      sst::table_file_path_in(sst_dir(), r->new_files[0]->file_number, false, std::nullopt)));
  EXPECT_EQ(cf_->current()->files(1).size(), 0u);
}

TEST_F(ExecutorTest, MissingInputFailsBeforeWriting) {
  auto a = add_table(0, {Entry{"a", 2, ValueType::Put, "x"}});
  auto b = add_table(0, {Entry{"a", 1, ValueType::Put, "y"}});
  std::filesystem::remove(sst::table_file_path_in(sst_dir(), b->file_number, false, std::nullopt));
  auto plan = build_plan(*cf_->current(), {}, cf_->id(), 0, {a, b});
  auto before = files_in_sst_dir();
  auto r = executor(options())->execute(*plan);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("missing from disk"), std::string::npos);
  EXPECT_EQ(files_in_sst_dir(), before);
}

TEST_F(ExecutorTest, BuildEditAndOverlap) {
  CompactionResult empty;
  EXPECT_FALSE(build_compaction_edit(empty, 1, version::CfType::User, 1, 10, 5));
  auto f = add_table(1, {Entry{"b", 1, ValueType::Put, "x"}, Entry{"d", 2, ValueType::Put, "x"}});
  CompactionResult r;
  r.new_files = {f};
  r.deleted_files[0] = {f};
  auto e = build_compaction_edit(r, 1, version::CfType::User, 1, 10, 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->add_files.size(), 1u);
  EXPECT_EQ(e->del_files.size(), 1u);
  EXPECT_EQ(*e->next_file_number, 10u);
  auto levels = cf_->current()->levels();
  // An older version of the file's last user key still overlaps it.
  EXPECT_EQ(overlapping_files(levels, 1, make_internal_key("d", 1, ValueType::Put),
                              make_internal_key("z", 1, ValueType::Put)).size(), 1u);
  EXPECT_EQ(overlapping_files(levels, 1, make_internal_key("e", 1, ValueType::Put),
                              make_internal_key("z", 1, ValueType::Put)).size(), 0u);
  EXPECT_TRUE(overlapping_files(levels, 9, "a", "z").empty());
}

}  // namespace
}  // namespace corvane::engine::compaction

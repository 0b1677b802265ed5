#include "engine/compaction/strategy.h"

#include <gtest/gtest.h>

#include "engine/mem/internal_key.h"

namespace corvane::engine::compaction {
namespace {

constexpr uint64_t MiB = 1 << 20;

FilePtr file(uint64_t number, std::string lo, std::string hi, uint64_t size = MiB) {
  return std::make_shared<sst::FileMetaData>(sst::FileMetaData::make(
      number, size, 10, make_internal_key(lo, 100, ValueType::Put), make_internal_key(hi, 1, ValueType::Put)));
}

std::shared_ptr<const Version> version_of(Levels levels) {
  return Version::from_levels(std::move(levels), std::nullopt, nullptr);
}

std::vector<uint64_t> numbers(const std::vector<FilePtr>& v) {
  std::vector<uint64_t> out;
  for (const auto& f : v) out.push_back(f->file_number);
  return out;
}

LeveledCompactionConfig config(uint32_t trigger = 8) {
  LeveledCompactionConfig c;
  c.level_targets = {64 * MiB, 640 * MiB, 6400 * MiB, 64000 * MiB, 640000 * MiB, 6400000 * MiB};
  c.level0_trigger = trigger;
  return c;
}

TEST(Strategy, LevelZeroScoresByCountAndTiesGoToLowerLevel) {
  Levels levels;
  for (uint64_t i = 0; i < 7; ++i) levels[0].push_back(file(i + 1, "a", "b"));
  LeveledCompactionStrategy s(config(8));
  EXPECT_FALSE(s.pick(*version_of(levels), {}, 1, {}, {}));
  for (uint64_t i = 7; i < 12; ++i) levels[0].push_back(file(i + 1, "a", "b"));
  levels[1] = {file(100, "a", "m", 96 * MiB)};  // score 1.5 as well
  auto p = s.pick(*version_of(levels), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->upper_level, 0u);
  EXPECT_EQ(p->upper_inputs.size(), 12u);
  EXPECT_EQ(numbers(p->lower_inputs), (std::vector<uint64_t>{100}));
  // A busy level-0 file is not counted toward the trigger.
  BusySet busy{1, 2, 3, 4, 5};
  auto scored = s.pick_level_by_score(levels, busy, {}, {});
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->first, 1);
}

TEST(Strategy, LastLevelOverItsTargetDoesNotStarveTheOthers) {
  Levels levels;
  levels[6] = {file(60, "a", "z", 7000000 * MiB)};  // over its 6400000 MiB target
  LeveledCompactionStrategy s(config(2));
  EXPECT_FALSE(s.pick_level_by_score(levels, {}, {}, {}));
  levels[0] = {file(1, "a", "b"), file(2, "c", "d")};
  auto p = s.pick(*version_of(levels), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->upper_level, 0u);
  EXPECT_EQ(numbers(p->upper_inputs), (std::vector<uint64_t>{1, 2}));
}

TEST(Strategy, LevelZeroPickTakesOverlapsTransitivelyAndRefusesBusy) {
  Levels levels;
  levels[0] = {file(1, "a", "c"), file(2, "c", "e"), file(3, "e", "g"), file(4, "x", "z")};
  auto v = version_of(levels);
  // A pick that starts from file 1 alone pulls in 2 (shares "c") and then 3 (shares "e").
  auto p = build_plan(*v, {}, 1, 0, {levels[0][0]});
  ASSERT_TRUE(p);
  EXPECT_EQ(numbers(p->upper_inputs), (std::vector<uint64_t>{1, 2, 3}));
  // File 3 busy: the whole pick is refused.
  EXPECT_FALSE(build_plan(*v, BusySet{3}, 1, 0, {levels[0][0]}));
  levels[0][2]->being_compacted->store(true);
  EXPECT_FALSE(build_plan(*v, {}, 1, 0, {levels[0][0]}));
  levels[0][2]->being_compacted->store(false);
  // The scored level-0 pick over files 1, 2 and 4 while 3 is registered: refused.
  LeveledCompactionStrategy s(config(2));
  EXPECT_FALSE(s.pick(*v, BusySet{3}, 1, {}, {}));
}

TEST(Strategy, LowerLevelOverlapUsesUserKeysInclusively) {
  Levels levels;
  levels[0] = {file(1, "c", "f")};
  levels[1] = {file(10, "a", "c"), file(11, "d", "e"), file(12, "f", "h"), file(13, "i", "k")};
  auto p = build_plan(*version_of(levels), {}, 1, 0, {levels[0][0]});
  ASSERT_TRUE(p);
  EXPECT_EQ(numbers(p->lower_inputs), (std::vector<uint64_t>{10, 11, 12}));
  levels[1][2]->being_compacted->store(true);
  EXPECT_FALSE(build_plan(*version_of(levels), {}, 1, 0, {levels[0][0]}));
}

TEST(Strategy, LargestCandidateFirstAndLowerCap) {
  Levels levels;
  levels[2] = {file(20, "a", "b", 10 * MiB), file(21, "c", "d", 600 * MiB), file(22, "e", "f", 200 * MiB)};
  LeveledCompactionStrategy s(config());
  auto p = s.pick(*version_of(levels), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(numbers(p->upper_inputs), (std::vector<uint64_t>{21}));

  // Busy lower file under the largest candidate: the next largest is tried.
  levels[3] = {file(30, "c", "d")};
  levels[3][0]->being_compacted->store(true);
  p = s.pick(*version_of(levels), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(numbers(p->upper_inputs), (std::vector<uint64_t>{22}));

  // A level-1 pick over 11 level-2 files keeps 8 of them and the inputs ending by the 8th.
  Levels wide;
  wide[1] = {file(1, "a0", "a4"), file(2, "a5", "b9")};
  for (uint64_t i = 0; i < 11; ++i) {
    std::string k = std::string(1, static_cast<char>('a' + i / 5)) + std::to_string(i % 5 * 2);
    wide[2].push_back(file(100 + i, k, k + "z"));
  }
  // Keys of level 2: a0 a2 a4 a6 a8 b0 b2 b4 | b6 b8 c0 ... (8th ends at "b4z")
  auto capped = build_plan(*version_of(wide), {}, 1, 1, {wide[1][0], wide[1][1]});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->lower_inputs.size(), 8u);
  EXPECT_EQ(numbers(capped->upper_inputs), (std::vector<uint64_t>{1}));
  // No level 7.
  EXPECT_FALSE(build_plan(*version_of(wide), {}, 1, 6, {wide[1][0]}));
}

TEST(Strategy, DynamicTargets) {
  Levels levels;
  levels[3] = {file(1, "a", "b", 5120 * MiB)};
  auto c = config();
  auto t = dynamic_level_targets(c, levels);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[2], 5120 * MiB);
  EXPECT_EQ(t[1], 512 * MiB);
  EXPECT_EQ(t[0], 64 * MiB);
  EXPECT_EQ(t[3], 0u);
}

TEST(Strategy, SmallFileRules) {
  auto c = config(100);
  c.small_file_bytes = MiB;
  LeveledCompactionStrategy s(c);
  Levels l0;
  l0[0] = {file(1, "a", "b", 100 << 10), file(2, "c", "d", 100 << 10), file(3, "e", "f", 50 * MiB)};
  auto p = s.pick(*version_of(l0), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->upper_inputs.size(), 3u);
  Levels l6;
  l6[6] = {file(1, "a", "b", 1), file(2, "c", "d", 1), file(3, "e", "f", 50 * MiB), file(4, "g", "h", 1)};
  p = s.pick(*version_of(l6), {}, 1, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(numbers(p->upper_inputs), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(p->output_level, 6u);
}

TEST(Strategy, FileOverlapsRange) {
  auto f = file(1, "c", "f");
  EXPECT_FALSE(file_overlaps_range(*f, std::nullopt, std::string("c")));
  EXPECT_TRUE(file_overlaps_range(*f, std::string("f"), std::nullopt));
  EXPECT_FALSE(file_overlaps_range(*f, std::string("g"), std::nullopt));
}

}  // namespace
}  // namespace corvane::engine::compaction

#pragma once
// The leveled compaction strategy: which table files of a column family are compacted next and
// into which level. Every overlap test compares user keys, both ends inclusive.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/version/compaction_plan.h"
#include "engine/version/version.h"

namespace corvane::engine::version {
class VersionSet;
}

namespace corvane::engine::compaction {

using version::CompactionPlan;
using version::FilePtr;
using version::Version;
using Levels = std::array<std::vector<FilePtr>, version::kNumLevels>;
using BusySet = std::unordered_set<uint64_t>;

struct LeveledCompactionConfig {
  std::vector<uint64_t> level_targets;  // entry i: target of level i + 1
  double level_multiplier = 10.0;
  uint64_t small_family_total_bytes = 0;
  uint64_t small_family_file_count = 0;
  uint64_t small_file_bytes = 0;
  uint32_t level0_trigger = 8;
  bool dynamic_level_targets = false;
};

// Range [begin, end) of user keys; absent ends are open.
bool file_overlaps_range(const sst::FileMetaData& f, const std::optional<std::string>& begin,
                         const std::optional<std::string>& end);

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;
  virtual std::optional<std::pair<int, std::vector<FilePtr>>> pick_level_by_score(
      const Levels& levels, const BusySet& busy, const std::optional<std::string>& begin,
      const std::optional<std::string>& end) const = 0;
  // A plan over the given version, or none.
  virtual std::optional<CompactionPlan> pick(const Version& v, const BusySet& busy, uint32_t cf_id,
                                             const std::optional<std::string>& begin,
                                             const std::optional<std::string>& end) const = 0;
  // A plan over the column family's current version, skipping the files it has registered.
  std::optional<CompactionPlan> pick_compaction(version::VersionSet& vs, uint32_t cf_id,
                                                const std::optional<std::string>& begin,
                                                const std::optional<std::string>& end) const;
};

class LeveledCompactionStrategy final : public CompactionStrategy {
 public:
  explicit LeveledCompactionStrategy(LeveledCompactionConfig config) : config_(std::move(config)) {}
  std::optional<std::pair<int, std::vector<FilePtr>>> pick_level_by_score(
      const Levels& levels, const BusySet& busy, const std::optional<std::string>& begin,
      const std::optional<std::string>& end) const override;
  std::optional<CompactionPlan> pick(const Version& v, const BusySet& busy, uint32_t cf_id,
                                     const std::optional<std::string>& begin,
                                     const std::optional<std::string>& end) const override;
  const LeveledCompactionConfig& config() const { return config_; }

 private:
  LeveledCompactionConfig config_;
};

std::vector<uint64_t> dynamic_level_targets(const LeveledCompactionConfig& config, const Levels& levels);

// The plan of `inputs` from `upper_level` into the level below, with the overlapping files
// there. A level-0 pick first takes in every level-0 file that overlaps it, transitively; none
// when any file it needs is busy, or the output would be level 7.
std::optional<CompactionPlan> build_plan(const Version& v, const BusySet& busy, uint32_t cf_id, int upper_level,
                                         std::vector<FilePtr> inputs);

}  // namespace corvane::engine::compaction

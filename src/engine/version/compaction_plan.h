#pragma once
// One compaction of one column family: inputs of an upper level, the overlapping files of the
// level below, and the level that receives the output.
#include <cstdint>
#include <vector>

#include "engine/version/version.h"

namespace corvane::engine::version {

struct CompactionPlan {
  std::vector<FilePtr> upper_inputs;
  uint64_t upper_level = 0;
  std::vector<FilePtr> lower_inputs;
  uint64_t lower_level = 1;
  uint64_t output_level = 1;
  uint32_t cf_id = 0;
  // Set by the graph strategy on its size-tier picks; false for leveled plans.
  bool flag = false;
};

}  // namespace corvane::engine::version

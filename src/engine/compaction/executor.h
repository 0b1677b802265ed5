#pragma once
// Key-value compaction: merge runs over input tables that fold each user key through the
// accumulator and write new tables for the output level; the job that chooses between a trivial
// move, one run and parallel runs over disjoint user-key sub-ranges; and the edit that installs
// a result.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/format.h"
#include "engine/version/column_family.h"
#include "engine/version/compaction_plan.h"
#include "engine/version/version_edit.h"

namespace corvane::engine::version {
class VersionSet;
}

namespace corvane::engine::compaction {

using sst::FileMetaData;
using version::CompactionPlan;
using version::FilePtr;

struct TableOptions {
  uint32_t block_size = 16384;
  uint32_t restart_interval = 16;
  sst::CompressionType compression = sst::CompressionType::Lz4Compression;
  std::shared_ptr<const sst::FilterPolicy> filter_policy;
};

struct ExecutorOptions {
  std::string sst_dir;
  TableOptions system_table;  // the system column family (type 0)
  TableOptions other_table;   // every other type
  uint64_t target_file_size = 134217728;
  uint64_t max_subcompactions = 1;
  uint64_t rate_limit_bytes_per_sec = 0;  // 0 = unlimited
  // Fold merge operands with the column family's merge operator; when false, operands are kept
  // as they are (always correct, only less compact) and readers fold them.
  bool fold_merges = true;
};

struct SubcompactionRange {
  std::optional<std::string> start;  // inclusive
  std::optional<std::string> end;    // exclusive
};

// A delete-source entry: (sub-index or none, node id).
using NodeRef = std::pair<std::optional<uint32_t>, uint64_t>;
struct NodeRefHash {
  size_t operator()(const NodeRef& r) const {
    return std::hash<uint64_t>()(r.second * 31 + (r.first ? *r.first + 1 : 0));
  }
};
using DeletedNodes = std::unordered_set<NodeRef, NodeRefHash>;

struct CompactionResult {
  std::vector<FilePtr> new_files;
  std::vector<uint64_t> moved_files;
  std::vector<NodeRef> first_purge_marks;  // always empty from the key-value executor
  std::vector<NodeRef> kv_purged_deletes;
  std::map<uint64_t, std::vector<FilePtr>> deleted_files;
};

// Ascending sequences of the held snapshots.
using SnapshotSource = std::function<std::vector<uint64_t>()>;

struct MergeStats {
  uint64_t input_entries = 0;
  uint64_t output_keys = 0;
  uint64_t dropped = 0;
};

class CompactionExecutor {
 public:
  CompactionExecutor(version::CfPtr cf, std::shared_ptr<version::VersionSet> vs, SnapshotSource snapshots,
                     ExecutorOptions options);

  DbResult<CompactionResult> execute(const CompactionPlan& plan);

  // One merge run over `inputs` (upper files first). On failure every file the run created is
  // removed.
  DbResult<std::vector<FileMetaData>> build_compaction_outputs(const std::vector<FilePtr>& inputs,
                                                               uint64_t output_level,
                                                               const std::optional<SubcompactionRange>& range,
                                                               const DeletedNodes* deleted_nodes);

  // The sub-ranges a plan splits into; one absent range when it runs as a single run.
  std::vector<SubcompactionRange> plan_subranges(const CompactionPlan& plan) const;

  const ExecutorOptions& options() const { return options_; }
  const version::CfPtr& column_family() const { return cf_; }
  MergeStats total_stats() const;

  // Tests: makes the run of the given sub-range (0 for a single run) fail after writing its
  // outputs.
  void fail_range_for_testing(std::optional<size_t> index) { fail_range_ = index; }

 private:
  DbResult<std::vector<FileMetaData>> run_compaction(const std::vector<FilePtr>& inputs, uint64_t output_level,
                                                     const std::optional<SubcompactionRange>& range,
                                                     const DeletedNodes* deleted_nodes,
                                                     std::vector<std::string>& created, std::optional<std::string>& tmp,
                                                     size_t range_index);
  void charge_rate_limit(uint64_t bytes);

  version::CfPtr cf_;
  std::shared_ptr<version::VersionSet> vs_;
  SnapshotSource snapshots_;
  ExecutorOptions options_;
  std::optional<size_t> fail_range_;
  std::atomic<uint64_t> stat_input_{0}, stat_output_{0}, stat_dropped_{0};
  std::mutex rate_mu_;
  double rate_debt_seconds_ = 0;
};

// The node id a graph row key carries, if any.
std::optional<NodeRef> graph_row_node(std::string_view user_key);

std::optional<version::VersionEdit> build_compaction_edit(const CompactionResult& result, uint32_t cf_id,
                                                          version::CfType cf_type, uint64_t output_level,
                                                          uint64_t next_file_number, uint64_t last_sequence);

// Files of `level` whose user-key range meets the user keys of [begin, end], both inclusive.
std::vector<FilePtr> overlapping_files(const std::array<std::vector<FilePtr>, version::kNumLevels>& levels, int level,
                                       std::string_view begin, std::string_view end);

}  // namespace corvane::engine::compaction

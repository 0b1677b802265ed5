#pragma once
// The options of one database: file locations, memtable and level-0 tunables, table options per
// class of column family, the write-ahead log and the compaction style, with the options file
// ("config.yaml", "config.json") that can lay values over the defaults.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/format.h"

namespace corvane::db {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;

using CompressionType = engine::sst::CompressionType;

enum class GraphSstCompactionStrategy : uint8_t { FileCount = 0, SizeTiered = 1 };

struct ColumnFamilyOptions {
  std::shared_ptr<const engine::sst::FilterPolicy> filter_policy = engine::sst::default_filter_policy();
  uint64_t block_size = 16384;
  uint64_t block_restart_interval = 16;
  double level_multiplier = 0.0;
  uint64_t target_file_size = 134217728;
  CompressionType compression = CompressionType::Lz4Compression;
  bool level_compaction_dynamic_size = false;
};

struct WriteOptions {
  bool sync = false;
};

struct LevelStyle {
  std::vector<uint64_t> max_level_sizes;
};
struct UniversalStyle {
  uint64_t max_file_count = 0;
  uint64_t max_total_size = 0;
};
using CompactionStyle = std::variant<LevelStyle, UniversalStyle>;
CompactionStyle default_compaction_style();

struct DbOptions {
  std::optional<uint64_t> block_cache_capacity_override;
  std::optional<uint64_t> block_cache_shard_count;
  std::optional<std::string> wal_dir;
  std::optional<std::string> sst_dir;
  std::optional<std::string> manifest_dir;
  uint64_t compaction_readahead_bytes = 2097152;
  uint64_t scan_readahead_bytes = 262144;
  uint64_t write_buffer_size = 67108864;
  uint64_t max_write_buffer_number = 2;
  uint64_t db_write_buffer_size = 805306368;
  uint64_t level0_file_num_compaction_trigger = 8;
  uint64_t level0_slowdown_writes_trigger = 32;
  uint64_t level0_stop_writes_trigger = 96;
  uint64_t compaction_backlog_slowdown_cfs = 32;
  uint64_t compaction_backlog_stop_cfs = 96;
  uint64_t max_background_compactions = 8;
  uint64_t max_background_flushes = 8;
  uint64_t max_subcompactions = 4;
  uint64_t compaction_rate_limit_bytes_per_sec = 0;
  uint64_t graph_sst_file_num_compaction_trigger = 8;
  double graph_sst_tombstone_ratio_compaction_trigger = 0.2;
  uint64_t graph_sst_max_compaction_inputs = 16;
  uint64_t graph_sst_small_file_bytes = 262144;
  uint64_t graph_sst_small_file_num_trigger = 4;
  uint64_t graph_sst_l0_min_merge = 2;
  uint64_t graph_sst_small_family_total_bytes = 4194304;
  uint64_t graph_sst_small_family_file_num = 2;
  uint64_t graph_sst_small_sweep_file_bytes = 1048576;
  GraphSstCompactionStrategy graph_sst_compaction_strategy = GraphSstCompactionStrategy::FileCount;
  double graph_sst_size_tier_ratio = 2.0;
  uint64_t graph_sst_size_tier_min_run = 4;
  uint64_t graph_sst_size_tier_max_segment_bytes = 0;
  uint64_t block_cache_size = 67108864;
  uint64_t max_manifest_file_size = 67108864;
  ColumnFamilyOptions system_cf;
  ColumnFamilyOptions user_cf;
  int32_t max_open_files = 1024;
  CompressionType compression = CompressionType::Lz4Compression;
  bool allow_concurrent_memtable_write = true;
  bool optimize_filters_for_hits = true;
  bool enable_write_ahead_log = false;
  WriteOptions write;
  bool cross_shard_txn_enabled = false;
  bool create_if_missing = true;
};

// The resolved directories of an open database.
struct DbPaths {
  std::string root;
  std::string wal_dir;
  std::string sst_dir;
  std::string manifest_dir;
  static DbPaths resolve(const std::string& root, const DbOptions& options);
};

// Options taken from an options file, with the compaction style it names.
struct LoadedOptions {
  DbOptions options;
  CompactionStyle compaction_style = default_compaction_style();
  std::string path;  // the file read
};

// The options file names, in the order they are looked for.
inline constexpr const char* kOptionsFileNames[] = {"config.yaml", "config.json"};

// Reads the first options file of the directory and lays it over the defaults. None when the
// directory holds no options file. A file that exists but cannot be read or parsed, or has a
// key of the wrong type, a duplicated key, an unknown compaction-style variant or a missing
// required key, is an error of kind Config: "invalid options file {path}: {cause}".
DbResult<std::optional<LoadedOptions>> load_options_file(const std::string& dir);
// The same over text in the given format ("yaml" or "json").
DbResult<LoadedOptions> parse_options_text(const std::string& text, const std::string& path);

}  // namespace corvane::db

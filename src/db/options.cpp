#include "db/options.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace corvane::db {

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Problems found while laying a file over the defaults.
struct OptionsError {
  std::string text;
};

void check_no_duplicates(const YAML::Node& map, const std::string& where) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    auto key = kv.first.as<std::string>();
    if (!seen.insert(key).second) throw OptionsError{fmt::format("duplicate key '{}' in {}", key, where)};
  }
}

YAML::Node require_map(const YAML::Node& n, const std::string& where) {
  if (!n.IsMap()) throw OptionsError{fmt::format("'{}' must be a table", where)};
  check_no_duplicates(n, where);
  return n;
}

template <typename T>
T as_type(const YAML::Node& n, const std::string& key, const char* type_name) {
  if (!n.IsScalar()) throw OptionsError{fmt::format("key '{}': expected {}", key, type_name)};
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    throw OptionsError{fmt::format("key '{}': expected {}, found '{}'", key, type_name, n.Scalar())};
  }
}

uint64_t as_u64(const YAML::Node& n, const std::string& key) {
  if (n.IsScalar() && !n.Scalar().empty() && n.Scalar()[0] == '-')
    throw OptionsError{fmt::format("key '{}': expected an unsigned integer, found '{}'", key, n.Scalar())};
  return as_type<uint64_t>(n, key, "an unsigned integer");
}
bool as_bool(const YAML::Node& n, const std::string& key) {
  if (n.IsScalar() && n.Scalar() != "true" && n.Scalar() != "false")
    throw OptionsError{fmt::format("key '{}': expected true or false, found '{}'", key, n.Scalar())};
  return as_type<bool>(n, key, "a boolean");
}
double as_f64(const YAML::Node& n, const std::string& key) { return as_type<double>(n, key, "a number"); }
std::string as_string(const YAML::Node& n, const std::string& key) {
  return as_type<std::string>(n, key, "a string");
}
CompressionType as_compression(const YAML::Node& n, const std::string& key) {
  auto name = as_string(n, key);
  CompressionType c;
  if (!engine::sst::parse_compression(name, &c))
    throw OptionsError{fmt::format("key '{}': unknown compression '{}'", key, name)};
  return c;
}

ColumnFamilyOptions cf_options_from(const YAML::Node& n, const std::string& where) {
  require_map(n, where);
  ColumnFamilyOptions o;
  o.level_multiplier = 10.0;
  auto required = [&](const char* key) {
    auto v = n[key];
    if (!v) throw OptionsError{fmt::format("missing required key '{}' in {}", key, where)};
    return v;
  };
  o.level_compaction_dynamic_size = as_bool(required("level_compaction_dynamic_size"), "level_compaction_dynamic_size");
  o.target_file_size = as_u64(required("target_file_size"), "target_file_size");
  o.compression = as_compression(required("compression"), "compression");
  if (auto v = n["level_multiplier"]) o.level_multiplier = as_f64(v, "level_multiplier");
  return o;
}

void overlay_options_section(const YAML::Node& n, DbOptions& o) {
  require_map(n, "options");
  struct U64Key {
    const char* name;
    uint64_t DbOptions::*field;
  };
  static const U64Key u64_keys[] = {
      {"write_buffer_size", &DbOptions::write_buffer_size},
      {"max_write_buffer_number", &DbOptions::max_write_buffer_number},
      {"db_write_buffer_size", &DbOptions::db_write_buffer_size},
      {"level0_file_num_compaction_trigger", &DbOptions::level0_file_num_compaction_trigger},
      {"level0_slowdown_writes_trigger", &DbOptions::level0_slowdown_writes_trigger},
      {"level0_stop_writes_trigger", &DbOptions::level0_stop_writes_trigger},
      {"compaction_backlog_slowdown_cfs", &DbOptions::compaction_backlog_slowdown_cfs},
      {"compaction_backlog_stop_cfs", &DbOptions::compaction_backlog_stop_cfs},
      {"max_background_compactions", &DbOptions::max_background_compactions},
      {"max_background_flushes", &DbOptions::max_background_flushes},
      {"max_subcompactions", &DbOptions::max_subcompactions},
      {"compaction_rate_limit_bytes_per_sec", &DbOptions::compaction_rate_limit_bytes_per_sec},
      {"graph_sst_file_num_compaction_trigger", &DbOptions::graph_sst_file_num_compaction_trigger},
      {"graph_sst_max_compaction_inputs", &DbOptions::graph_sst_max_compaction_inputs},
      {"graph_sst_small_file_bytes", &DbOptions::graph_sst_small_file_bytes},
      {"graph_sst_small_file_num_trigger", &DbOptions::graph_sst_small_file_num_trigger},
      {"graph_sst_l0_min_merge", &DbOptions::graph_sst_l0_min_merge},
      {"graph_sst_small_family_total_bytes", &DbOptions::graph_sst_small_family_total_bytes},
      {"graph_sst_small_family_file_num", &DbOptions::graph_sst_small_family_file_num},
      {"graph_sst_small_sweep_file_bytes", &DbOptions::graph_sst_small_sweep_file_bytes},
      {"graph_sst_size_tier_min_run", &DbOptions::graph_sst_size_tier_min_run},
      {"graph_sst_size_tier_max_segment_bytes", &DbOptions::graph_sst_size_tier_max_segment_bytes},
      {"block_cache_size", &DbOptions::block_cache_size},
      {"max_manifest_file_size", &DbOptions::max_manifest_file_size},
      {"compaction_readahead_bytes", &DbOptions::compaction_readahead_bytes},
      {"scan_readahead_bytes", &DbOptions::scan_readahead_bytes},
  };
  for (const auto& k : u64_keys)
    if (auto v = n[k.name]) o.*(k.field) = as_u64(v, k.name);
  if (auto v = n["graph_sst_tombstone_ratio_compaction_trigger"])
    o.graph_sst_tombstone_ratio_compaction_trigger = as_f64(v, "graph_sst_tombstone_ratio_compaction_trigger");
  if (auto v = n["graph_sst_size_tier_ratio"]) o.graph_sst_size_tier_ratio = as_f64(v, "graph_sst_size_tier_ratio");
  if (auto v = n["graph_sst_compaction_strategy"]) {
    auto s = as_string(v, "graph_sst_compaction_strategy");
    if (s == "file_count") {
      o.graph_sst_compaction_strategy = GraphSstCompactionStrategy::FileCount;
    } else if (s == "size_tiered") {
      o.graph_sst_compaction_strategy = GraphSstCompactionStrategy::SizeTiered;
    } else {
      throw OptionsError{fmt::format("key 'graph_sst_compaction_strategy': unknown strategy '{}'", s)};
    }
  }
  if (auto v = n["compression"]) o.compression = as_compression(v, "compression");
  if (auto v = n["allow_concurrent_memtable_write"])
    o.allow_concurrent_memtable_write = as_bool(v, "allow_concurrent_memtable_write");
  if (auto v = n["optimize_filters_for_hits"]) o.optimize_filters_for_hits = as_bool(v, "optimize_filters_for_hits");
  if (auto v = n["enable_write_ahead_log"]) o.enable_write_ahead_log = as_bool(v, "enable_write_ahead_log");
  if (auto v = n["write_sync"]) (void)as_bool(v, "write_sync");  // accepted, no effect
  if (auto v = n["cross_shard_txn_enabled"]) o.cross_shard_txn_enabled = as_bool(v, "cross_shard_txn_enabled");
  if (auto v = n["max_open_files"]) o.max_open_files = as_type<int32_t>(v, "max_open_files", "an integer");
}

CompactionStyle compaction_style_from(const YAML::Node& n) {
  require_map(n, "compaction_style");
  if (n.size() != 1) throw OptionsError{"'compaction_style' must name exactly one variant"};
  auto it = n.begin();
  auto name = it->first.as<std::string>();
  YAML::Node body = it->second;
  if (name == "Level") {
    require_map(body, "compaction_style.Level");
    auto sizes = body["max_level_sizes"];
    if (!sizes) throw OptionsError{"missing required key 'max_level_sizes' in compaction_style.Level"};
    if (!sizes.IsSequence()) throw OptionsError{"key 'max_level_sizes': expected a list of integers"};
    LevelStyle l;
    for (const auto& s : sizes) l.max_level_sizes.push_back(as_u64(s, "max_level_sizes"));
    return l;
  }
  if (name == "Universal") {
    require_map(body, "compaction_style.Universal");
    UniversalStyle u;
    for (const char* key : {"max_file_count", "max_total_size"})
      if (!body[key]) throw OptionsError{fmt::format("missing required key '{}' in compaction_style.Universal", key)};
    u.max_file_count = as_u64(body["max_file_count"], "max_file_count");
    u.max_total_size = as_u64(body["max_total_size"], "max_total_size");
    return u;
  }
  throw OptionsError{fmt::format("unknown compaction_style variant '{}' (expected Level or Universal)", name)};
}

}  // namespace

CompactionStyle default_compaction_style() {
  return LevelStyle{{67108864ULL, 671088640ULL, 6710886400ULL, 67108864000ULL, 671088640000ULL, 6710886400000ULL}};
}

DbPaths DbPaths::resolve(const std::string& root, const DbOptions& o) {
  DbPaths p;
  p.root = root;
  p.wal_dir = o.wal_dir.value_or(root + "/wal");
  p.sst_dir = o.sst_dir.value_or(root + "/sst");
  p.manifest_dir = o.manifest_dir.value_or(root + "/manifest");
  return p;
}

DbResult<LoadedOptions> parse_options_text(const std::string& text, const std::string& path) {
  LoadedOptions out;
  out.path = path;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return out;  // an empty file changes nothing
    require_map(root, "the top level");
    DbOptions& o = out.options;
    if (auto v = root["create_if_missing"]) o.create_if_missing = as_bool(v, "create_if_missing");
    if (auto v = root["wal_dir"]) o.wal_dir = as_string(v, "wal_dir");
    if (auto v = root["sst_dir"]) o.sst_dir = as_string(v, "sst_dir");
    if (auto v = root["manifest_dir"]) o.manifest_dir = as_string(v, "manifest_dir");
    if (auto v = root["options"]; v && !v.IsNull()) overlay_options_section(v, o);
    if (auto v = root["system_cf"]) o.system_cf = cf_options_from(v, "system_cf");
    if (auto v = root["user_cf"]) o.user_cf = cf_options_from(v, "user_cf");
    if (auto v = root["write"]) {
      require_map(v, "write");
      if (!v["sync"]) throw OptionsError{"missing required key 'sync' in write"};
      o.write.sync = as_bool(v["sync"], "sync");
    }
    if (auto v = root["compaction_style"]) out.compaction_style = compaction_style_from(v);
  } catch (const OptionsError& e) {
    return DbError::config(fmt::format("invalid options file {}: {}", path, e.text));
  } catch (const YAML::Exception& e) {
    return DbError::config(fmt::format("invalid options file {}: {}", path, e.what()));
  }
  return out;
}

DbResult<std::optional<LoadedOptions>> load_options_file(const std::string& dir) {
  for (const char* name : kOptionsFileNames) {
    std::string path = dir + "/" + name;
    if (!file_exists(path)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return DbError::config(fmt::format("invalid options file {}: cannot be read", path));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return DbError::config(fmt::format("invalid options file {}: read failed", path));
    CORVANE_DB_ASSIGN_OR_RETURN(auto loaded, parse_options_text(ss.str(), path));
    return std::optional<LoadedOptions>(std::move(loaded));
  }
  return std::optional<LoadedOptions>();
}

}  // namespace corvane::db

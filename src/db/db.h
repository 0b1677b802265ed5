#pragma once
// Db: the storage interface of a shard's database. Consumers hold a database only through a
// shared handle to this interface; the local LSM database (DbImpl) and the Raft-backed
// database implement it. Every implementation is safe for concurrent calls.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/batch/write_batch.h"
#include "engine/common/db_error.h"
#include "engine/sst/iterator/db_iterator.h"

namespace corvane::engine {
class MemTable;
class MergeOperator;
namespace sst {
class Table;
}
namespace version {
class ColumnFamilyData;
}
}  // namespace corvane::engine

namespace corvane::db {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;
using engine::WriteBatch;

using Bytes = std::string;
using ColumnFamilyHandle = std::shared_ptr<engine::version::ColumnFamilyData>;
using ColumnFamilyMap = std::unordered_map<uint32_t, ColumnFamilyHandle>;

inline constexpr uint8_t kCfTypeKv = 1;
inline constexpr uint8_t kCfTypeGraph = 2;

// Options of a new column family.
struct CfOptions {
  std::shared_ptr<engine::MergeOperator> merge_operator;
};

// Success of a conditional write.
struct ConditionalOutcome {
  std::optional<Bytes> prev_value;
  uint64_t sequence = 0;  // the first sequence given to the written batch
  bool prev_found = false;
};

// Answer of a memtable-only point read.
struct MemLookup {
  enum class Kind : uint8_t { Found, Tombstone, Undecided };
  Kind kind = Kind::Undecided;
  Bytes value;
};

// Iterator over the live pairs of a column family; key() and value() are empty while not valid.
using DbIterator = engine::sst::DbIterator;
using VecDbIterator = engine::sst::VecIterator;
using ErrorDbIterator = engine::sst::ErrorIterator;

// Opaque flush settings and hooks of a graph group; the graph flush interprets them.
struct GraphFlushConfig {
  std::map<std::string, std::string> settings;
};
using GraphFlushHook = std::function<void()>;

using PrefixCallback = std::function<void(std::string_view key, std::string_view value)>;

class Db {
 public:
  virtual ~Db() = default;

  // --- column families ---
  virtual DbResult<ColumnFamilyHandle> create_column_family(const std::string& name, const CfOptions& options) {
    return create_column_family_with_type(name, options, kCfTypeKv);
  }
  virtual DbResult<uint32_t> create_column_family_with_id(uint32_t id, const std::string& name,
                                                          const CfOptions& options, uint8_t type) = 0;
  virtual DbResult<ColumnFamilyHandle> create_column_family_with_type(const std::string& name,
                                                                      const CfOptions& options, uint8_t type) = 0;
  virtual DbStatus drop_column_family(uint32_t id) = 0;
  virtual std::optional<uint32_t> cf_id_by_name(const std::string& name) = 0;

  // --- writes ---
  virtual DbStatus put(uint32_t cf, std::string_view key, std::string_view value) = 0;
  virtual DbStatus put_with_ttl(uint32_t cf, std::string_view key, std::string_view value, uint64_t expire_at) = 0;
  virtual DbStatus del(uint32_t cf, std::string_view key) = 0;
  virtual DbStatus delete_range(uint32_t, std::string_view, std::string_view) {
    return DbError::other("delete_range is not implemented: range deletion semantics are unsupported");
  }
  virtual DbStatus write(WriteBatch batch) = 0;
  virtual std::optional<uint64_t> raft_handle() const { return std::nullopt; }
  virtual DbResult<ConditionalOutcome> conditional_write(WriteBatch batch) = 0;
  virtual DbResult<std::pair<std::optional<Bytes>, uint64_t>> get_with_seq(uint32_t cf, std::string_view key) = 0;
  virtual DbStatus merge(uint32_t cf, std::string_view key, std::string_view operand) = 0;

  // --- reads ---
  virtual DbResult<std::optional<Bytes>> get(uint32_t cf, std::string_view key) = 0;
  virtual DbResult<std::optional<Bytes>> get_at(uint32_t cf, std::string_view key, uint64_t sequence) = 0;
  virtual DbResult<std::vector<std::optional<Bytes>>> multi_get(uint32_t cf, const std::vector<Bytes>& keys) = 0;
  virtual std::unique_ptr<DbIterator> iter(uint32_t cf, std::optional<uint64_t> snapshot) = 0;
  virtual std::vector<std::pair<Bytes, Bytes>> memtable_prefix_scan(uint32_t cf, std::string_view prefix) = 0;
  virtual MemLookup get_from_memtables(uint32_t cf, std::string_view key) = 0;
  virtual std::optional<uint64_t> max_seq_in_memtables(uint32_t cf, std::string_view key) = 0;
  virtual DbResult<std::optional<uint64_t>> max_seq_in_ssts(uint32_t cf, std::string_view key) = 0;
  virtual uint64_t latest_sequence() const = 0;

  // --- flush, compaction, snapshots ---
  virtual DbStatus flush(uint32_t cf) = 0;
  virtual DbStatus compact_range(uint32_t cf, int level, std::optional<std::string_view> begin,
                                 std::optional<std::string_view> end);
  virtual uint64_t snapshot() = 0;
  virtual void release_snapshot(uint64_t sequence) = 0;
  virtual uint64_t oldest_snapshot() const = 0;
  virtual DbStatus flush_memtable(std::shared_ptr<engine::MemTable> memtable) = 0;
  virtual std::shared_ptr<const ColumnFamilyMap> column_families() const = 0;

  // --- graph tables ---
  virtual std::map<uint64_t, std::shared_ptr<engine::sst::Table>> graph_sst_reader_map(uint32_t cf) {
    std::map<uint64_t, std::shared_ptr<engine::sst::Table>> out;
    for (auto& [n, t] : graph_sst_readers(cf)) out.emplace(n, std::move(t));
    return out;
  }
  virtual std::vector<std::pair<uint64_t, std::shared_ptr<engine::sst::Table>>> graph_sst_readers(uint32_t cf) = 0;
  virtual std::set<uint64_t> graph_sst_files(uint32_t cf) = 0;
  virtual DbResult<std::optional<Bytes>> vlog_get(uint32_t, std::optional<uint32_t>, std::string_view) {
    return std::optional<Bytes>();
  }
  virtual std::set<uint64_t> graph_sst_files_of_subindex(uint32_t cf, std::optional<uint32_t>) {
    return graph_sst_files(cf);
  }
  virtual DbResult<std::optional<Bytes>> graph_sst_get(uint32_t cf, std::string_view key) = 0;
  virtual DbResult<std::vector<std::optional<Bytes>>> graph_sst_multi_get(uint32_t cf,
                                                                          const std::vector<Bytes>& keys) = 0;

  // --- prefix scans ---
  virtual DbResult<std::vector<std::pair<Bytes, Bytes>>> scan_prefix_sorted(uint32_t cf, std::string_view prefix) {
    std::vector<std::pair<Bytes, Bytes>> out;
    CORVANE_DB_RETURN_IF_ERROR(
        scan_prefix(cf, prefix, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); }));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  virtual DbStatus scan_prefix(uint32_t cf, std::string_view prefix, const PrefixCallback& callback) = 0;
  virtual DbResult<std::set<Bytes>> keys_with_prefix(uint32_t cf, std::string_view prefix) {
    std::set<Bytes> out;
    CORVANE_DB_RETURN_IF_ERROR(scan_prefix(cf, prefix, [&](std::string_view k, std::string_view) { out.emplace(k); }));
    return out;
  }

  // The ids of the graph column families at the call; later changes do not show in the set.
  virtual std::shared_ptr<const std::set<uint32_t>> graph_cf_ids() const {
    return std::make_shared<const std::set<uint32_t>>();
  }

  // --- graph flush registration ---
  virtual void register_graph_flush_config(const std::string& group, GraphFlushConfig config) = 0;
  // `first` runs before every piggyback flush of the group's column family and `second` after
  // each one that succeeds; a registration replaces an earlier one of the same group.
  virtual void register_graph_flush_hooks(const std::string& group, GraphFlushHook first, GraphFlushHook second) = 0;

  virtual void close() {}
};

}  // namespace corvane::db

#pragma once
// The record of one column family: identity, kind, directory, current version, delete source and
// flush evidence.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/mem/atomic_shared.h"
#include "engine/version/delete_source.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"

namespace corvane::engine {
class MergeOperator;
}

namespace corvane::engine::version {

// The graph name of a column family called "g:<name>" (non-empty, no further ':').
std::optional<std::string> parse_graph_cf_name(std::string_view name);
// "cf-000042".
std::string graph_cf_dir_name(uint32_t id);

class ColumnFamilyData {
 public:
  ColumnFamilyData(uint32_t id, CfType type, std::string name, std::shared_ptr<sst::TableCache> table_cache,
                   std::shared_ptr<MergeOperator> merge_operator);
  static std::shared_ptr<ColumnFamilyData> make(uint32_t id, CfType type, std::string name,
                                                std::shared_ptr<sst::TableCache> table_cache,
                                                std::shared_ptr<MergeOperator> merge_operator = nullptr) {
    return std::make_shared<ColumnFamilyData>(id, type, std::move(name), std::move(table_cache),
                                              std::move(merge_operator));
  }

  uint32_t id() const { return id_; }
  CfType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& graph_name() const { return graph_name_; }
  const std::optional<std::string>& dir() const { return dir_; }
  const std::shared_ptr<MergeOperator>& merge_operator() const { return merge_operator_; }
  const std::shared_ptr<sst::TableCache>& table_cache() const { return table_cache_; }

  std::shared_ptr<const Version> current() const { return current_.load(); }
  // Makes `v` current and counts the install.
  void install(std::shared_ptr<const Version> v);
  uint64_t version_counter() const { return version_counter_.load(std::memory_order_acquire); }
  // Replaces the directory (replay of an add carrying one) and resets the version to an empty one
  // in that directory.
  void set_dir(std::string dir);

  // Delete source, behind its own mutex.
  std::mutex& delete_source_mutex() { return delete_source_mu_; }
  DeleteSource& delete_source() { return delete_source_; }
  uint64_t delete_source_gen() const { return delete_source_gen_.load(std::memory_order_acquire); }
  void raise_delete_source_gen(uint64_t gen);

  // Highest sequence up to which every logged write of this family is in its table files.
  uint64_t flushed_sequence() const { return flushed_sequence_.load(std::memory_order_acquire); }
  void raise_flushed_sequence(uint64_t seq);

  // Flush evidence: shard id -> highest Raft index known durable in this family's tables.
  void merge_flush_evidence(uint64_t shard, uint64_t index);
  std::optional<uint64_t> flush_evidence(uint64_t shard) const;
  std::map<uint64_t, uint64_t> flush_evidence_snapshot() const;

 private:
  uint32_t id_;
  CfType type_;
  std::string name_;
  std::optional<std::string> graph_name_;
  std::optional<std::string> dir_;
  std::shared_ptr<MergeOperator> merge_operator_;
  std::shared_ptr<sst::TableCache> table_cache_;

  std::mutex delete_source_mu_;
  DeleteSource delete_source_;
  std::atomic<uint64_t> delete_source_gen_{0};
  std::atomic<uint64_t> flushed_sequence_{0};

  mutable std::mutex flush_evidence_mu_;
  std::unordered_map<uint64_t, uint64_t> flush_evidence_;

  AtomicSharedPtr<const Version> current_;
  std::atomic<uint64_t> version_counter_{0};
};

using CfPtr = std::shared_ptr<ColumnFamilyData>;
using CfMap = std::unordered_map<uint32_t, CfPtr>;

}  // namespace corvane::engine::version

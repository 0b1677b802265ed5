#include "engine/version/column_family.h"

#include <fmt/format.h>

namespace corvane::engine::version {

std::optional<std::string> parse_graph_cf_name(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "g:") return std::nullopt;
  std::string_view g = name.substr(2);
  if (g.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(g);
}

std::string graph_cf_dir_name(uint32_t id) { return fmt::format("cf-{:06}", id); }

ColumnFamilyData::ColumnFamilyData(uint32_t id, CfType type, std::string name,
                                   std::shared_ptr<sst::TableCache> table_cache,
                                   std::shared_ptr<MergeOperator> merge_operator)
    : id_(id),
      type_(type),
      name_(std::move(name)),
      merge_operator_(std::move(merge_operator)),
      table_cache_(std::move(table_cache)),
      delete_source_(type == CfType::Graph) {
  if (type_ == CfType::Graph) {
    graph_name_ = parse_graph_cf_name(name_);
    dir_ = graph_cf_dir_name(id_);
  }
  current_.store(std::make_shared<const Version>(dir_, table_cache_));
}

void ColumnFamilyData::install(std::shared_ptr<const Version> v) {
  current_.store(std::move(v));
  version_counter_.fetch_add(1, std::memory_order_acq_rel);
}

void ColumnFamilyData::set_dir(std::string dir) {
  dir_ = std::move(dir);
  current_.store(std::make_shared<const Version>(dir_, table_cache_));
}

void ColumnFamilyData::raise_delete_source_gen(uint64_t gen) {
  uint64_t cur = delete_source_gen_.load(std::memory_order_acquire);
  while (gen > cur && !delete_source_gen_.compare_exchange_weak(cur, gen, std::memory_order_acq_rel)) {
  }
}

void ColumnFamilyData::raise_flushed_sequence(uint64_t seq) {
  uint64_t cur = flushed_sequence_.load(std::memory_order_acquire);
  while (seq > cur && !flushed_sequence_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}

void ColumnFamilyData::merge_flush_evidence(uint64_t shard, uint64_t index) {
  std::lock_guard lk(flush_evidence_mu_);
  auto& v = flush_evidence_[shard];
  if (index > v) v = index;
}

std::optional<uint64_t> ColumnFamilyData::flush_evidence(uint64_t shard) const {
  std::lock_guard lk(flush_evidence_mu_);
  auto it = flush_evidence_.find(shard);
  if (it == flush_evidence_.end()) return std::nullopt;
  return it->second;
}

std::map<uint64_t, uint64_t> ColumnFamilyData::flush_evidence_snapshot() const {
  std::lock_guard lk(flush_evidence_mu_);
  return {flush_evidence_.begin(), flush_evidence_.end()};
}

}  // namespace corvane::engine::version

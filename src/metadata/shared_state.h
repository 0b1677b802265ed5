// The metadata state behind its read-write lock, with the copy-out queries that services and
// background tasks use. Readers copy under the read lock; only the apply path takes the write lock.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "metadata/types.h"

namespace corvane::metadata {

class SharedMetadataState {
 public:
  SharedMetadataState() : state_(MetadataState::create()) {}
  explicit SharedMetadataState(MetadataState st) : state_(std::move(st)) {}

  // Applies one operation under the write lock and answers the registry epoch right after it.
  uint64_t apply(MetadataOp op) {
    std::unique_lock lk(mu_);
    state_.apply(std::move(op));
    return state_.registry_epoch;
  }
  void replace(MetadataState st) {
    std::unique_lock lk(mu_);
    state_ = std::move(st);
  }

  // Runs f over the state under the read lock.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return f(static_cast<const MetadataState&>(state_));
  }

  // The state as operations and the epoch it reflects, taken under one lock.
  std::pair<std::vector<MetadataOp>, uint64_t> state_as_ops() const {
    return read([](const MetadataState& s) { return std::make_pair(s.as_ops(), s.registry_epoch); });
  }
  uint64_t registry_epoch() const {
    return read([](const MetadataState& s) { return s.registry_epoch; });
  }
  std::vector<ShardInfo> list_shards() const {
    return read([](const MetadataState& s) {
      std::vector<ShardInfo> out;
      for (const auto& [id, v] : s.shards) out.push_back(v);
      return out;
    });
  }
  std::vector<NodeInfo> list_nodes() const {
    return read([](const MetadataState& s) {
      std::vector<NodeInfo> out;
      for (const auto& [id, v] : s.nodes) out.push_back(v);
      return out;
    });
  }
  std::vector<CfMetadata> list_column_families() const {
    return read([](const MetadataState& s) {
      std::vector<CfMetadata> out;
      for (const auto& [id, v] : s.column_families) out.push_back(v);
      return out;
    });
  }
  std::optional<VectorIndexMeta> get_vector_index(const std::string& name) const {
    return read([&](const MetadataState& s) -> std::optional<VectorIndexMeta> {
      auto it = s.vector_indexes.find(name);
      if (it == s.vector_indexes.end()) return std::nullopt;
      return it->second;
    });
  }
  std::optional<NodeInfo> get_node(uint64_t id) const {
    return read([&](const MetadataState& s) -> std::optional<NodeInfo> {
      auto it = s.nodes.find(id);
      if (it == s.nodes.end()) return std::nullopt;
      return it->second;
    });
  }
  std::optional<uint32_t> cf_id(const std::string& name) const {
    return read([&](const MetadataState& s) -> std::optional<uint32_t> {
      auto it = s.column_families.find(name);
      if (it == s.column_families.end()) return std::nullopt;
      return it->second.cf_id;
    });
  }
  std::optional<ShardInfo> shard_for_key(std::string_view cf, const Bytes& key) const {
    return read([&](const MetadataState& s) { return ShardRouter::shard_for_key(s, cf, key); });
  }

 private:
  mutable std::shared_mutex mu_;
  MetadataState state_;
};

}  // namespace corvane::metadata

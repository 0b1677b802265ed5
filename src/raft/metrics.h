// In-process implementation of the eight corvane_raft_* metric families,
// rendered in the Prometheus text format. Stands in for the process metrics
// registry until the Raft core is wired to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "raft/interfaces.h"

namespace corvane::raft {

// Forwards to the process metrics registry (what /metrics exposes). The
// default sink of every node.
class RegistryRaftMetrics final : public RaftMetrics {
 public:
  void proposal(uint64_t node_id, bool accepted) override;
  void set_commit_index(uint64_t node_id, uint64_t v) override;
  void set_last_applied(uint64_t node_id, uint64_t v) override;
  void leader_change(uint64_t node_id) override;
  void set_is_leader(uint64_t node_id, bool leader) override;
  void set_current_term(uint64_t node_id, uint64_t term) override;
  void append_entries_sent(uint64_t node_id) override;
  void election_started(uint64_t node_id) override;
  static std::shared_ptr<RegistryRaftMetrics> process();
};

// Keeps the values in this object (simulation and tests: one per node).
class InMemoryRaftMetrics final : public RaftMetrics {
 public:
  void proposal(uint64_t node_id, bool accepted) override;
  void set_commit_index(uint64_t node_id, uint64_t v) override;
  void set_last_applied(uint64_t node_id, uint64_t v) override;
  void leader_change(uint64_t node_id) override;
  void set_is_leader(uint64_t node_id, bool leader) override;
  void set_current_term(uint64_t node_id, uint64_t term) override;
  void append_entries_sent(uint64_t node_id) override;
  void election_started(uint64_t node_id) override;

  // Prometheus exposition text of the families (HELP and TYPE lines first).
  std::string render() const;
  double value(const std::string& family, uint64_t node_id, const std::string& status = "") const;

  static std::shared_ptr<InMemoryRaftMetrics> process();

 private:
  using Key = std::pair<uint64_t, std::string>;  // node_id, status ("" when unlabelled)
  void add(const char* family, uint64_t node_id, const std::string& status, double v);
  void set(const char* family, uint64_t node_id, double v);
  mutable std::mutex mu_;
  std::map<std::string, std::map<Key, double>> values_;
};

}  // namespace corvane::raft

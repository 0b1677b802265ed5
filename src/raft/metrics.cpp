#include "raft/metrics.h"

#include <fmt/format.h>

#include <vector>

#include "metrics/families.h"

namespace corvane::raft {

namespace {
struct Family {
  const char* name;
  const char* type;
  const char* help;
};
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"corvane_raft_proposals_total", "counter", "Total number of Raft proposals by outcome"},
      {"corvane_raft_commit_index", "gauge", "Current Raft commit index"},
      {"corvane_raft_last_applied", "gauge", "Last log index applied to the state machine"},
      {"corvane_raft_leader_changes_total", "counter", "Total number of times this node became the Raft leader"},
      {"corvane_raft_is_leader", "gauge", "1 if this node is the current Raft leader, 0 otherwise"},
      {"corvane_raft_current_term", "gauge", "Current Raft term of this node"},
      {"corvane_raft_append_entries_sent_total", "counter", "Total number of AppendEntries RPCs sent by this node"},
      {"corvane_raft_elections_total", "counter", "Total number of Raft elections started"},
  };
  return f;
}
}  // namespace

void InMemoryRaftMetrics::add(const char* family, uint64_t node_id, const std::string& status, double v) {
  std::lock_guard<std::mutex> g(mu_);
  values_[family][Key{node_id, status}] += v;
}
void InMemoryRaftMetrics::set(const char* family, uint64_t node_id, double v) {
  std::lock_guard<std::mutex> g(mu_);
  values_[family][Key{node_id, ""}] = v;
}

void InMemoryRaftMetrics::proposal(uint64_t n, bool accepted) {
  add("corvane_raft_proposals_total", n, accepted ? "accepted" : "rejected", 1);
}
void InMemoryRaftMetrics::set_commit_index(uint64_t n, uint64_t v) {
  set("corvane_raft_commit_index", n, static_cast<double>(v));
}
void InMemoryRaftMetrics::set_last_applied(uint64_t n, uint64_t v) {
  set("corvane_raft_last_applied", n, static_cast<double>(v));
}
void InMemoryRaftMetrics::leader_change(uint64_t n) { add("corvane_raft_leader_changes_total", n, "", 1); }
void InMemoryRaftMetrics::set_is_leader(uint64_t n, bool l) { set("corvane_raft_is_leader", n, l ? 1 : 0); }
void InMemoryRaftMetrics::set_current_term(uint64_t n, uint64_t t) {
  set("corvane_raft_current_term", n, static_cast<double>(t));
}
void InMemoryRaftMetrics::append_entries_sent(uint64_t n) { add("corvane_raft_append_entries_sent_total", n, "", 1); }
void InMemoryRaftMetrics::election_started(uint64_t n) { add("corvane_raft_elections_total", n, "", 1); }

double InMemoryRaftMetrics::value(const std::string& family, uint64_t node_id, const std::string& status) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = values_.find(family);
  if (it == values_.end()) return 0;
  auto jt = it->second.find(Key{node_id, status});
  return jt == it->second.end() ? 0 : jt->second;
}

std::string InMemoryRaftMetrics::render() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto& f : families()) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    auto it = values_.find(f.name);
    if (it == values_.end()) continue;
    for (const auto& [k, v] : it->second) {
      if (k.second.empty()) {
        out += fmt::format("{}{{node_id=\"{}\"}} {}\n", f.name, k.first, v);
      } else {
        out += fmt::format("{}{{node_id=\"{}\",status=\"{}\"}} {}\n", f.name, k.first, k.second, v);
      }
    }
  }
  return out;
}

namespace {
std::string id(uint64_t n) { return std::to_string(n); }
}  // namespace

void RegistryRaftMetrics::proposal(uint64_t n, bool accepted) {
  metrics::raft_proposals_total().with({id(n), accepted ? "accepted" : "rejected"}).inc();
}
void RegistryRaftMetrics::set_commit_index(uint64_t n, uint64_t v) {
  metrics::raft_commit_index().with({id(n)}).set(static_cast<double>(v));
}
void RegistryRaftMetrics::set_last_applied(uint64_t n, uint64_t v) {
  metrics::raft_last_applied().with({id(n)}).set(static_cast<double>(v));
}
void RegistryRaftMetrics::leader_change(uint64_t n) { metrics::raft_leader_changes_total().with({id(n)}).inc(); }
void RegistryRaftMetrics::set_is_leader(uint64_t n, bool l) { metrics::raft_is_leader().with({id(n)}).set(l ? 1 : 0); }
void RegistryRaftMetrics::set_current_term(uint64_t n, uint64_t t) {
  metrics::raft_current_term().with({id(n)}).set(static_cast<double>(t));
}
void RegistryRaftMetrics::append_entries_sent(uint64_t n) {
  metrics::raft_append_entries_sent_total().with({id(n)}).inc();
}
void RegistryRaftMetrics::election_started(uint64_t n) { metrics::raft_elections_total().with({id(n)}).inc(); }

std::shared_ptr<RegistryRaftMetrics> RegistryRaftMetrics::process() {
  static const std::shared_ptr<RegistryRaftMetrics> m = std::make_shared<RegistryRaftMetrics>();
  return m;
}

std::shared_ptr<InMemoryRaftMetrics> InMemoryRaftMetrics::process() {
  static const std::shared_ptr<InMemoryRaftMetrics> m = std::make_shared<InMemoryRaftMetrics>();
  return m;
}

}  // namespace corvane::raft

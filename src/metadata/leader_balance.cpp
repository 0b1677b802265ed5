#include <algorithm>
#include <map>
#include <set>

#include "metadata/types.h"

namespace corvane::metadata {

std::vector<MetadataOp> plan_leader_balance(const MetadataState& state, std::chrono::nanoseconds settle, MonoTime now,
                                            const std::vector<uint64_t>& excluded) {
  std::vector<MetadataOp> out;
  if (state.nodes.size() < 2) return out;
  std::map<uint64_t, uint64_t> counts;  // node -> led shards; ordered so ties go to the smaller id
  for (const auto& [id, n] : state.nodes) counts[id] = 0;
  std::map<uint64_t, uint64_t> leaders;  // shard -> leader, ordered by shard id
  for (const auto& [id, s] : state.shards) {
    if (s.status != ShardStatus::Normal) continue;
    leaders[id] = s.leader_node;
    counts[s.leader_node] += 1;
  }
  if (leaders.empty()) return out;
  std::set<uint64_t> excl(excluded.begin(), excluded.end());
  for (size_t round = 0; round < leaders.size(); ++round) {
    auto max_it = counts.begin();
    auto min_it = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > max_it->second) max_it = it;
      if (it->second < min_it->second) min_it = it;
    }
    uint64_t max_node = max_it->first;
    uint64_t min_node = min_it->first;
    if (max_node == min_node || min_it->second + 1 >= max_it->second) break;
    std::optional<uint64_t> pick;
    for (const auto& [sid, leader] : leaders) {
      if (leader != max_node || excl.count(sid)) continue;
      if (!leader_change_is_quiet(state.leader_history, sid, settle, now)) continue;
      const ShardInfo& s = state.shards.at(sid);
      // The target must be a voter: a learner cannot take leadership.
      bool in_replicas = std::find(s.replicas.begin(), s.replicas.end(), min_node) != s.replicas.end();
      bool is_learner = std::find(s.learners.begin(), s.learners.end(), min_node) != s.learners.end();
      if (!in_replicas || is_learner) continue;
      pick = sid;
      break;
    }
    if (!pick) break;
    leaders[*pick] = min_node;
    max_it->second -= 1;
    min_it->second += 1;
    out.push_back(leader_directive(*pick, min_node));
  }
  return out;
}

}  // namespace corvane::metadata

#include "metadata/invariants.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "metrics/families.h"
#include "util/logging.h"

namespace corvane::metadata {

namespace {
spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> l = util::logger("corvane::metadata::invariants");
  return *l;
}
}  // namespace

namespace {
void set_gauge(const std::string& label, int64_t v) {
  metrics::metadata_registry_invariant_violations().with({label}).set(static_cast<double>(v));
}

std::string opt_u32(const std::optional<uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string u32_list(const std::vector<uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
}  // namespace

const char* invariant_label(InvariantKind k) {
  static const char* kLabels[] = {"inv1", "inv2", "inv3", "inv4", "inv5", "inv6"};
  return kLabels[static_cast<int>(k)];
}

std::vector<InvariantViolation> check_registry_invariants(const MetadataState& st) {
  std::vector<InvariantViolation> out;
  auto add = [&](std::string subject, std::string detail, InvariantKind k) {
    out.push_back(InvariantViolation{std::move(subject), std::move(detail), k});
  };
  // inv1: graph indexes have a registered and served column family.
  std::unordered_set<std::string> served;
  for (const auto& [id, s] : st.shards) served.insert(s.cf);
  for (const auto& [k, g] : st.graph_indexes) {
    std::string cf = "g:" + k;
    if (!st.column_families.count(cf))
      add(k, fmt::format("graph-index '{}' has no CF registry entry '{}'", k, cf), InvariantKind::Inv1);
    if (!served.count(cf))
      add(k, fmt::format("graph-index '{}' has no ShardMap shard for cf '{}'", k, cf), InvariantKind::Inv1);
  }
  // inv2: column_families and cf_id_to_name are inverse maps.
  std::unordered_map<uint32_t, std::string> seen;
  for (const auto& [name, cf] : st.column_families) {
    uint32_t id = cf.cf_id;
    auto [it, inserted] = seen.emplace(id, name);
    if (!inserted) {
      if (it->second != name)
        add(std::to_string(id), fmt::format("cf_id {} owned by two names: '{}' and '{}'", id, it->second, name),
            InvariantKind::Inv2);
      it->second = name;
    }
    auto m = st.cf_id_to_name.find(id);
    if (m == st.cf_id_to_name.end()) {
      add(name, fmt::format("CF '{}' (cf_id {}) missing from cf_id_to_name", name, id), InvariantKind::Inv2);
    } else if (m->second != name) {
      add(name, fmt::format("CF '{}' has cf_id {} but cf_id_to_name[{}]='{}'", name, id, id, m->second),
          InvariantKind::Inv2);
    }
  }
  for (const auto& [id, name] : st.cf_id_to_name) {
    auto cf = st.column_families.find(name);
    if (cf == st.column_families.end()) {
      add(std::to_string(id), fmt::format("cf_id_to_name[{}]='{}' but no such CF is registered", id, name),
          InvariantKind::Inv2);
    } else if (cf->second.cf_id != id) {
      add(std::to_string(id),
          fmt::format("cf_id_to_name[{}]='{}' but CF '{}' has cf_id {}", id, name, name, cf->second.cf_id),
          InvariantKind::Inv2);
    }
  }
  // inv3: shards name registered column families.
  for (const auto& [id, s] : st.shards)
    if (!st.column_families.count(s.cf))
      add(s.cf, fmt::format("shard {} references unregistered cf '{}'", id, s.cf), InvariantKind::Inv3);
  // inv5: every column family's shards tile the key space.
  std::map<std::string, std::vector<const ShardInfo*>> groups;
  for (const auto& [id, s] : st.shards) groups[s.cf].push_back(&s);
  for (auto& [cf, list] : groups) {
    // Stable on equal start keys; ties broken by id so the report does not depend on hash order.
    std::sort(list.begin(), list.end(), [](const ShardInfo* a, const ShardInfo* b) {
      if (a->start_key != b->start_key) return a->start_key < b->start_key;
      return a->id < b->id;
    });
    const ShardInfo* first = list.front();
    if (!first->start_key.empty())
      add(cf,
          fmt::format("cf '{}' lowest shard {} starts at {}, not unbounded — keys below it route nowhere", cf,
                      first->id, fmt_bytes(first->start_key)),
          InvariantKind::Inv5);
    for (size_t i = 1; i < list.size(); ++i) {
      const ShardInfo* prev = list[i - 1];
      const ShardInfo* next = list[i];
      if (prev->end_key.empty() || prev->end_key != next->start_key) {
        bool overlap = prev->end_key.empty() || prev->end_key > next->start_key;
        add(cf,
            fmt::format("cf '{}' shards {} and {} are not contiguous (prev end {} vs next start {}) — {}", cf,
                        prev->id, next->id, fmt_bytes(prev->end_key), fmt_bytes(next->start_key),
                        overlap ? "overlap" : "gap"),
            InvariantKind::Inv5);
      }
    }
    const ShardInfo* last = list.back();
    if (!last->end_key.empty())
      add(cf,
          fmt::format("cf '{}' highest shard {} ends at {}, not unbounded — keys above it route nowhere", cf,
                      last->id, fmt_bytes(last->end_key)),
          InvariantKind::Inv5);
  }
  // inv6: partitioned graphs have their sub-index records.
  for (const auto& [k, g] : st.graph_indexes) {
    if (g.partitions < 2) continue;
    for (uint32_t i = 0; i < g.partitions; ++i) {
      std::string sub = k + '\x1e' + "part" + std::to_string(i);
      auto it = st.graph_indexes.find(sub);
      if (it == st.graph_indexes.end()) {
        add(k,
            fmt::format("partitioned graph '{}' (partitions={}) is missing the sub-index meta for partition {}", k,
                        g.partitions, i),
            InvariantKind::Inv6);
        continue;
      }
      const GraphIndexMeta& s = it->second;
      if (g.distributed) {
        if (s.shared_sub || s.cf_ids.empty())
          add(k,
              fmt::format("distributed partition {} of '{}' must own a dedicated CF (shared_sub={}, cf_ids={})", i, k,
                          opt_u32(s.shared_sub), u32_list(s.cf_ids)),
              InvariantKind::Inv6);
      } else if (s.shared_sub != i) {
        add(k, fmt::format("partition {} of '{}' has shared_sub={}, expected Some({})", i, k, opt_u32(s.shared_sub), i),
            InvariantKind::Inv6);
      }
    }
  }
  return out;
}

void report_invariant_violations(const std::vector<InvariantViolation>& v, const std::string& context,
                                 bool owns_inv4) {
  int64_t counts[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& x : v) {
    log().warn("[metadata][invariant] {} VIOLATED ({}): {} — {}", invariant_label(x.kind), context,
                 log_escape(x.subject), log_escape(x.detail));
    counts[static_cast<int>(x.kind)] += 1;
  }
  for (int k = 0; k < 6; ++k) {
    if (k == 3 && !owns_inv4) continue;
    set_gauge(invariant_label(static_cast<InvariantKind>(k)), counts[k]);
  }
  if (!v.empty()) {
    log().error(
        "[metadata][invariant] {} registry-consistency violation(s) detected ({}) — the CF registry / ShardMap / "
        "graph-index registry have drifted; see warnings above",
        v.size(), context);
  } else {
    log().info("[metadata][invariant] all registry invariants hold ({})", context);
  }
}

std::vector<InvariantViolation> check_physical_cfs(const std::set<std::string>& reported, const MetadataState& st) {
  std::vector<InvariantViolation> out;
  for (const auto& name : reported) {
    if (name.size() < 2 || !(name.rfind("g:", 0) == 0 || name.rfind("t:", 0) == 0)) continue;
    if (st.column_families.count(name)) continue;
    out.push_back(InvariantViolation{name, fmt::format("physical CF '{}' has no CF registry entry (orphan; unroutable)", name),
                                     InvariantKind::Inv4});
  }
  return out;
}

void report_physical_orphans(const std::vector<InvariantViolation>& v, const std::string& context) {
  for (const auto& x : v)
    log().warn("[metadata][invariant] {} VIOLATED ({}): {} — {}", invariant_label(x.kind), context,
                 log_escape(x.subject), log_escape(x.detail));
  set_gauge("inv4", static_cast<int64_t>(v.size()));
  if (!v.empty())
    log().error(
        "[metadata][invariant] {} physical-orphan CF(s) detected ({}) — data on a node has no CF registry entry and "
        "is unroutable; set CORVANE_METADATA_ADOPT_ORPHAN_CFS=1 to auto-adopt, or re-register manually",
        v.size(), context);
}

}  // namespace corvane::metadata

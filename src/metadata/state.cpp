
#include <algorithm>
#include <chrono>

#include "metadata/types.h"
#include "util/coding.h"
#include "util/logging.h"

namespace corvane::metadata {

namespace {
spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> l = util::logger("corvane::metadata::state");
  return *l;
}
}  // namespace

const std::vector<std::string_view> kShardStatusNames = {"Normal", "Splitting", "Merging", "Migrating", "Recovering"};
const std::vector<std::string_view> kLeaderOriginNames = {"Observation", "Directive"};
const std::vector<std::string_view> kVectorIndexTypeNames = {"Hnsw",         "PqHnsw",       "SqHnsw",
                                                             "IvfPq",        "IvfSq",        "SpfreshIvfPq",
                                                             "SpfreshLsmPq", "DiskAnn",      "MultiVector"};
const std::vector<std::string_view> kGraphIndexTypeNames = {"DiskHnsw", "Temporal", "HnswTemporal", "SpFreshIndexLsm"};
const std::vector<std::string_view> kDistanceMetricNames = {"L2", "Cosine", "InnerProduct"};
const std::vector<std::string_view> kBranchStatusNames = {"Active", "Merged", "Discarded"};
const std::vector<std::string_view> kMetadataOpNames = {
    "CreateShard",       "DeleteShard",       "UpdateShardLeader", "UpdateShardReplicas",
    "DemoteShardReplicaToLearner", "PromoteShardLearner", "UpdateShardStatus", "BatchUpdateShardStatus",
    "SplitShard",        "MergeShard",        "RegisterNode",      "UnregisterNode",
    "CreateNamespace",   "DropNamespace",     "CreateDatabase",    "DropDatabase",
    "CreateColumnFamily", "ReserveCfId",      "DropColumnFamily",  "CreateVectorIndex",
    "UpdateVectorIndex", "DropVectorIndex",   "CreateGraphIndex",  "CreateGraph",
    "UpdateGraphIndex",  "DropGraphIndex",    "GrantAgentTeam",    "RevokeAgentTeam",
    "CreateBranch",      "UpdateBranchStatus", "DeleteBranch",     "RegisterWatch",
    "UnregisterWatch"};

namespace {

constexpr char kUnitSep = '\x1f';

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view strip_graph_prefix(std::string_view name) {
  if (starts_with(name, "g:") || starts_with(name, "t:")) return name.substr(2);
  return name;
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Zero-voter rescue: a group whose every replica is a learner gets all of them back as voters.
void restore_voter_seed(ShardInfo& s, std::string_view what) {
  if (s.replicas.empty()) return;
  for (uint64_t r : s.replicas)
    if (!contains(s.learners, r)) return;
  log().error(
      "[metadata] shard {}: {} left the group with ZERO voters (replicas={}, learners={}) — clearing all learner "
      "flags to restore a voter seed",
      s.id, what, fmt_ids(s.replicas), fmt_ids(s.learners));
  s.learners.clear();
}

}  // namespace

size_t PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  size_t h = std::hash<std::string>()(p.first);
  return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

size_t PairHash::operator()(const std::pair<Uuid, std::string>& p) const noexcept {
  size_t h = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(p.first.data()), p.first.size()));
  return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string log_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      if (c == '\\') {
        out += "\\\\";
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string fmt_ids(const std::vector<uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::string fmt_bytes(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

std::pair<std::string, std::string> cf_scope_from_name(std::string_view name) {
  if (name == "cf_system" || name == "cf_agent_coord") return {"system", "default"};
  if (name == "cf_user") return {"default", "default"};
  std::string_view rest = strip_graph_prefix(name);
  size_t a = rest.find(kUnitSep);
  if (a == std::string_view::npos) return {"default", "default"};
  size_t b = rest.find(kUnitSep, a + 1);
  if (b == std::string_view::npos) return {"default", "default"};
  return {std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1))};
}

MetadataOp leader_directive(uint64_t shard_id, uint64_t node_id) {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return op::UpdateShardLeader{shard_id, node_id, LeaderOrigin::Directive, ms < 0 ? 0 : static_cast<uint64_t>(ms)};
}

MetadataState MetadataState::create() {
  MetadataState s;
  CfMetadata user;
  user.name = "cf_user";
  user.cf_id = 1;
  user.cf_type = 1;
  user.namespace_ = "default";
  user.database = "default";
  CfMetadata sys;
  sys.name = "cf_system";
  sys.cf_id = 0;
  sys.cf_type = 0;
  sys.namespace_ = "system";
  sys.database = "default";
  s.column_families.emplace(user.name, user);
  s.column_families.emplace(sys.name, sys);
  s.cf_id_to_name.emplace(1, "cf_user");
  s.cf_id_to_name.emplace(0, "cf_system");
  NamespaceMeta ns;
  ns.name = "system";
  s.namespaces.emplace("system", ns);
  DatabaseMeta db;
  db.namespace_ = "system";
  db.name = "default";
  s.databases.emplace(DbKey{"system", "default"}, db);
  s.next_shard_id = 1;
  s.next_branch_id = 1;
  s.next_watch_id = 1;
  s.next_cf_id = 256;
  return s;
}

void MetadataState::rebuild_range_index() {
  range_index.clear();
  for (const auto& [id, s] : shards) range_index[{s.cf, s.start_key}] = id;
}

bool MetadataState::same_replicated(const MetadataState& o) const {
  return shards == o.shards && column_families == o.column_families && cf_id_to_name == o.cf_id_to_name &&
         nodes == o.nodes && next_shard_id == o.next_shard_id && next_cf_id == o.next_cf_id &&
         reserved_cf_ids == o.reserved_cf_ids && shard_lineage == o.shard_lineage &&
         registry_epoch == o.registry_epoch && namespaces == o.namespaces && databases == o.databases &&
         vector_indexes == o.vector_indexes && graph_indexes == o.graph_indexes &&
         agent_team_grants == o.agent_team_grants && branches == o.branches && next_branch_id == o.next_branch_id &&
         watches == o.watches && next_watch_id == o.next_watch_id;
}

// ---- queries -------------------------------------------------------------------------------

namespace {
bool ranges_disjoint(const Bytes& s1, const Bytes& e1, const Bytes& s2, const Bytes& e2) {
  return (!e1.empty() && !s2.empty() && e1 <= s2) || (!e2.empty() && !s1.empty() && e2 <= s1);
}
}  // namespace

std::optional<uint64_t> find_overlapping_shard(const MetadataState& st, const ShardInfo& shard) {
  for (const auto& [id, s] : st.shards) {
    if (s.cf != shard.cf || s.id == shard.id) continue;
    if (!ranges_disjoint(s.start_key, s.end_key, shard.start_key, shard.end_key)) return s.id;
  }
  return std::nullopt;
}

bool ids_all_contained(const std::vector<uint64_t>& ids, const std::vector<uint64_t>& in) {
  for (uint64_t id : ids)
    if (!contains(in, id)) return false;
  return true;
}

std::optional<std::pair<std::string, uint32_t>> reserved_cf_id_holder(
    const std::unordered_map<std::string, uint32_t>& reserved, std::string_view name, uint32_t cf_id) {
  for (const auto& [n, id] : reserved)
    if (n != name && id == cf_id) return std::make_pair(n, id);
  return std::nullopt;
}

uint32_t graph_partition_groups_in_use(const std::unordered_map<std::string, GraphIndexMeta>& g) {
  uint64_t sum = 0;
  for (const auto& [k, m] : g)
    if (m.distributed && m.partitions >= 2) sum += m.partitions;
  return saturate_u32(sum);
}

namespace {
std::optional<uint32_t> first_cf(const GraphIndexMeta& m) {
  if (m.cf_ids.empty()) return std::nullopt;
  return m.cf_ids.front();
}
}  // namespace

bool graph_shared_sub_claimed(const std::unordered_map<std::string, GraphIndexMeta>& g, std::string_view name,
                              uint32_t sub, std::optional<uint32_t> home) {
  for (const auto& [k, m] : g)
    if (m.index_name != name && m.shared_sub == sub && first_cf(m) == home) return true;
  return false;
}

std::optional<uint32_t> max_graph_shared_sub(const std::unordered_map<std::string, GraphIndexMeta>& g,
                                             std::optional<uint32_t> home) {
  std::optional<uint32_t> best;
  for (const auto& [k, m] : g)
    if (m.shared_sub && first_cf(m) == home && (!best || *m.shared_sub > *best)) best = m.shared_sub;
  return best;
}

bool shard_range_differs(const ShardInfo& s, std::string_view cf, const Bytes& start, const Bytes& end) {
  return s.cf != cf || s.start_key != start || s.end_key != end;
}

std::optional<ReplicaTopUpPick> pick_replica_topup_shard(const std::unordered_map<uint64_t, ShardInfo>& shards,
                                                         uint64_t target, const std::vector<uint64_t>& candidates) {
  std::optional<ReplicaTopUpPick> best;
  for (const auto& [id, s] : shards) {
    if (s.status != ShardStatus::Normal || s.replicas.size() >= target) continue;
    uint64_t need = target - s.replicas.size();
    std::vector<uint64_t> add;
    for (uint64_t c : candidates) {
      if (add.size() >= need) break;
      if (!contains(s.replicas, c)) add.push_back(c);
    }
    if (add.empty()) continue;
    if (!best || s.id < best->picked_shard.id) best = ReplicaTopUpPick{s, std::move(add)};
  }
  return best;
}

void record_leader_change(LeaderChangeHistory& h, MonoTime t, uint64_t shard_id, uint64_t leader) {
  h.last_change_at[shard_id] = t;
  h.recent.push_back(LeaderChange{t, shard_id, leader});
  while (!h.recent.empty()) {
    auto age = t - h.recent.front().at;
    if (age < std::chrono::nanoseconds(0)) age = std::chrono::nanoseconds(0);
    if (h.recent.size() > 4096 || age > std::chrono::seconds(600)) {
      h.recent.pop_front();
    } else {
      break;
    }
  }
}

bool leader_change_is_quiet(const LeaderChangeHistory& h, uint64_t shard_id, std::chrono::nanoseconds min_age,
                            MonoTime now) {
  auto it = h.last_change_at.find(shard_id);
  if (it == h.last_change_at.end()) return true;
  auto age = now - it->second;
  if (age < std::chrono::nanoseconds(0)) age = std::chrono::nanoseconds(0);
  return age >= min_age;
}

uint32_t next_free_cf_id(const MetadataState& st) {
  uint64_t n = std::max<uint64_t>(st.next_cf_id, 256);
  for (const auto& [name, cf] : st.column_families) n = std::max<uint64_t>(n, uint64_t(cf.cf_id) + 1);
  for (const auto& [name, id] : st.reserved_cf_ids) n = std::max<uint64_t>(n, uint64_t(id) + 1);
  return saturate_u32(n);
}

std::optional<ShardInfo> ShardRouter::shard_for_key(const MetadataState& st, std::string_view cf, const Bytes& key) {
  // upper_bound of (cf, key) then one step back: the greatest entry not above (cf, key).
  auto it = st.range_index.upper_bound(std::make_pair(std::string(cf), key));
  if (it == st.range_index.begin()) return std::nullopt;
  --it;
  if (it->first.first != cf) return std::nullopt;
  auto sit = st.shards.find(it->second);
  if (sit == st.shards.end()) return std::nullopt;
  const ShardInfo& s = sit->second;
  if (!s.start_key.empty() && s.start_key > key) return std::nullopt;
  if (!s.end_key.empty() && !(s.end_key > key)) return std::nullopt;
  if (s.status != ShardStatus::Normal) return std::nullopt;
  return s;
}

std::variant<std::vector<std::string>, std::string> node_endpoints(const MetadataState& st,
                                                                  const std::vector<uint64_t>& ids) {
  std::vector<std::string> out;
  for (uint64_t id : ids) {
    auto it = st.nodes.find(id);
    if (it == st.nodes.end()) return fmt::format("node {} not registered", id);
    const std::string& a = it->second.data_addr;
    out.push_back(a.rfind("http", 0) == 0 ? a : "http://" + a);
  }
  return out;
}

// ---- as_ops -------------------------------------------------------------------------------

std::vector<MetadataOp> MetadataState::as_ops() const {
  std::vector<MetadataOp> out;
  for (const auto& [id, n] : nodes) out.emplace_back(op::RegisterNode{n});
  for (const auto& [name, cf] : column_families)
    out.emplace_back(op::CreateColumnFamily{cf.name, cf.cf_id, cf.options, cf.cf_type});
  for (const auto& [id, s] : shards) out.emplace_back(op::CreateShard{s});
  for (const auto& [k, v] : vector_indexes) out.emplace_back(op::CreateVectorIndex{v});
  for (const auto& [k, g] : graph_indexes) out.emplace_back(op::CreateGraphIndex{g});
  for (const auto& [k, list] : agent_team_grants)
    for (const auto& g : list) out.emplace_back(op::GrantAgentTeam{g});
  for (const auto& [k, b] : branches) out.emplace_back(op::CreateBranch{b});
  for (const auto& [k, w] : watches) out.emplace_back(op::RegisterWatch{w});
  return out;
}

// ---- apply --------------------------------------------------------------------------------

void MetadataState::apply(MetadataOp o) {
  // One epoch per committed top-level operation: nested applies of CreateGraph, DropNamespace
  // and DropDatabase do not count again, so subscribers see no gap in the sequence.
  registry_epoch += 1;
  apply_nested(std::move(o));
}

void MetadataState::apply_nested(MetadataOp o) {
  std::visit(
      [this](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, op::CreateShard>) {
          ShardInfo& s = v.shard;
          bool rejected = false;
          auto existing = shards.find(s.id);
          if (existing != shards.end() && shard_range_differs(existing->second, s.cf, s.start_key, s.end_key)) {
            log().warn(
                "[metadata] rejecting shard {} for cf='{}' — id already used by a shard in cf='{}'. This is expected "
                "when multiple gateways allocate shard ids concurrently; the proposer must retry with a fresh id.",
                s.id, log_escape(s.cf), log_escape(existing->second.cf));
            rejected = true;
          } else if (auto o2 = find_overlapping_shard(*this, s)) {
            log().warn(
                "[metadata] rejecting shard {} — overlaps with existing shard {} in cf='{}'. This is expected when "
                "multiple nodes register concurrently.",
                s.id, *o2, log_escape(s.cf));
            rejected = true;
          } else if (existing != shards.end() && existing->second.epoch > s.epoch) {
            // A late duplicate of the creation must not roll back leader, replicas and epoch
            // that later operations have moved on.
            log().warn(
                "[metadata] keeping shard {} at epoch {}: repeated CreateShard carries older epoch {}",
                s.id, existing->second.epoch, s.epoch);
          } else {
            range_index[{s.cf, s.start_key}] = s.id;
            shards[s.id] = s;
          }
          (void)rejected;
          if (s.id >= next_shard_id) next_shard_id = s.id + 1;
        } else if constexpr (std::is_same_v<T, op::DeleteShard>) {
          auto it = shards.find(v.shard_id);
          if (it != shards.end()) {
            range_index.erase({it->second.cf, it->second.start_key});
            shards.erase(it);
          }
          leader_history.last_change_at.erase(v.shard_id);
          shard_lineage.erase(v.shard_id);
        } else if constexpr (std::is_same_v<T, op::UpdateShardLeader>) {
          auto it = shards.find(v.shard_id);
          if (it == shards.end() || it->second.leader_node == v.leader) return;
          it->second.leader_node = v.leader;
          it->second.epoch += 1;
          record_leader_change(leader_history, std::chrono::steady_clock::now(), v.shard_id, v.leader);
        } else if constexpr (std::is_same_v<T, op::UpdateShardReplicas>) {
          auto it = shards.find(v.shard_id);
          if (it == shards.end()) return;
          ShardInfo& s = it->second;
          std::vector<uint64_t> old = std::move(s.replicas);
          s.replicas = v.replicas;
          std::erase_if(s.learners, [&](uint64_t l) { return !contains(s.replicas, l); });
          std::vector<uint64_t> survivors;
          for (uint64_t r : s.replicas)
            if (contains(old, r)) survivors.push_back(r);
          if (!survivors.empty()) {
            if (ids_all_contained(survivors, s.learners)) {
              log().warn(
                  "[metadata] shard {}: replica replacement left every surviving incumbent ({}) flagged learner — "
                  "clearing their flags so the group keeps a voter seed",
                  s.id, fmt_ids(survivors));
              std::erase_if(s.learners, [&](uint64_t l) { return contains(survivors, l); });
            }
            for (uint64_t r : s.replicas)
              if (!contains(old, r) && !contains(s.learners, r)) s.learners.push_back(r);
          }
          s.epoch += 1;
          restore_voter_seed(s, "UpdateShardReplicas");
          std::vector<uint64_t> voters;
          for (uint64_t r : s.replicas)
            if (!contains(s.learners, r)) voters.push_back(r);
          if (old.size() >= 2 && s.replicas.size() == 1 && voters.size() == 1) {
            log().warn(
                "[metadata] shard {}: replica-collapse rescue to sole voter {} — stamping lineage (epoch {}); "
                "replicas on a pre-rescue lineage must snapshot-heal before rejoining the quorum",
                s.id, voters[0], s.epoch);
            shard_lineage[s.id] = {s.epoch, voters[0]};
          }
        } else if constexpr (std::is_same_v<T, op::DemoteShardReplicaToLearner>) {
          auto it = shards.find(v.shard_id);
          if (it == shards.end()) return;
          ShardInfo& s = it->second;
          if (contains(s.learners, v.node_id) || !contains(s.replicas, v.node_id)) {
            log().warn("[metadata] ignoring DemoteShardReplicaToLearner({}, {}): not a voting replica of the shard",
                         v.shard_id, v.node_id);
            return;
          }
          size_t voters_now = 0;
          for (uint64_t r : s.replicas)
            if (r != v.node_id && !contains(s.learners, r)) ++voters_now;
          if (voters_now == 0) {
            log().warn("[metadata] ignoring DemoteShardReplicaToLearner({}, {}): would leave the group with zero voters",
                         v.shard_id, v.node_id);
            return;
          }
          s.learners.push_back(v.node_id);
          if (s.leader_node == v.node_id) s.leader_node = 0;
          s.epoch += 1;
          log().info("[metadata] shard {}: replica {} demoted to learner (voters now {}); epoch {}", v.shard_id,
                       v.node_id, voters_now, s.epoch);
        } else if constexpr (std::is_same_v<T, op::PromoteShardLearner>) {
          auto it = shards.find(v.shard_id);
          if (it == shards.end()) return;
          ShardInfo& s = it->second;
          size_t removed = std::erase(s.learners, v.node_id);
          if (removed == 0) {
            log().warn("[metadata] ignoring PromoteShardLearner({}, {}): not a learner of the shard", v.shard_id,
                         v.node_id);
            return;
          }
          s.epoch += 1;
          log().info("[metadata] shard {}: learner {} promoted back to voter; epoch {}", v.shard_id, v.node_id,
                       s.epoch);
        } else if constexpr (std::is_same_v<T, op::UpdateShardStatus>) {
          auto it = shards.find(v.shard_id);
          if (it != shards.end()) it->second.status = v.status;
        } else if constexpr (std::is_same_v<T, op::BatchUpdateShardStatus>) {
          for (const auto& [id, st] : v.updates) {
            auto it = shards.find(id);
            if (it != shards.end()) it->second.status = st;
          }
        } else if constexpr (std::is_same_v<T, op::SplitShard>) {
          if (shards.count(v.new_shard_id)) {
            log().warn(
                "[metadata] rejecting SplitShard {} — new shard id {} is already in use. Shard map left unchanged; "
                "the proposer must retry with a fresh id.",
                v.shard_id, v.new_shard_id);
            return;
          }
          auto it = shards.find(v.shard_id);
          bool valid = false;
          if (it != shards.end()) {
            const ShardInfo& p = it->second;
            bool above = (p.start_key.empty() && !v.split_key.empty()) || v.split_key > p.start_key;
            bool below = p.end_key.empty() || v.split_key < p.end_key;
            valid = above && below;
          }
          if (!valid) {
            log().warn(
                "[metadata] rejecting SplitShard {} at out-of-range/empty split key (split into {}) — shard map left "
                "unchanged to preserve range invariants",
                v.shard_id, v.new_shard_id);
            if (v.new_shard_id >= next_shard_id) next_shard_id = v.new_shard_id + 1;
            return;
          }
          ShardInfo p = std::move(it->second);
          shards.erase(it);
          range_index.erase({p.cf, p.start_key});
          ShardInfo left = p;
          left.end_key = v.split_key;
          left.status = ShardStatus::Normal;
          left.epoch = p.epoch + 1;
          ShardInfo right = p;
          right.id = v.new_shard_id;
          right.start_key = v.split_key;
          right.status = ShardStatus::Normal;
          right.epoch = 0;
          range_index[{left.cf, left.start_key}] = left.id;
          range_index[{right.cf, right.start_key}] = right.id;
          shards[left.id] = std::move(left);
          shards[right.id] = std::move(right);
          if (v.new_shard_id >= next_shard_id) next_shard_id = v.new_shard_id + 1;
        } else if constexpr (std::is_same_v<T, op::MergeShard>) {
          auto l = shards.find(v.left_id);
          auto r = shards.find(v.right_id);
          if (l == shards.end() || r == shards.end()) {
            log().warn(
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — one or both shards do not exist "
                "(left_present={}, right_present={}). State left unchanged.",
                v.left_id, v.right_id, v.new_shard_id, tf(l != shards.end()), tf(r != shards.end()));
            return;
          }
          if (l->second.cf != r->second.cf) {
            log().warn(
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — shards are in different column "
                "families (left cf='{}', right cf='{}'). State left unchanged.",
                v.left_id, v.right_id, v.new_shard_id, log_escape(l->second.cf), log_escape(r->second.cf));
            return;
          }
          if (l->second.end_key != r->second.start_key) {
            log().warn(
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) in cf='{}' — shards are not adjacent in "
                "expected order (left end_key={}, right start_key={}). State left unchanged.",
                v.left_id, v.right_id, v.new_shard_id, log_escape(l->second.cf), fmt_bytes(l->second.end_key),
                fmt_bytes(r->second.start_key));
            return;
          }
          if (v.new_shard_id != v.left_id && v.new_shard_id != v.right_id && shards.count(v.new_shard_id)) {
            log().warn(
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — new shard id is already in use by an "
                "unrelated shard. State left unchanged.",
                v.left_id, v.right_id, v.new_shard_id);
            return;
          }
          ShardInfo left = std::move(l->second);
          ShardInfo right = std::move(r->second);
          shards.erase(v.left_id);
          shards.erase(v.right_id);
          range_index.erase({left.cf, left.start_key});
          range_index.erase({right.cf, right.start_key});
          ShardInfo m = left;
          m.id = v.new_shard_id;
          m.end_key = right.end_key;
          m.status = ShardStatus::Normal;
          m.epoch = std::max(left.epoch, right.epoch) + 1;
          range_index[{m.cf, m.start_key}] = m.id;
          shards[m.id] = std::move(m);
          if (v.new_shard_id >= next_shard_id) next_shard_id = v.new_shard_id + 1;
        } else if constexpr (std::is_same_v<T, op::RegisterNode>) {
          nodes[v.node.node_id] = v.node;
        } else if constexpr (std::is_same_v<T, op::UnregisterNode>) {
          nodes.erase(v.node_id);
        } else if constexpr (std::is_same_v<T, op::CreateNamespace>) {
          auto it = namespaces.find(v.name);
          if (it != namespaces.end()) {
            if (it->second.tenant_id != v.tenant_id)
              log().warn(
                  "[metadata] rejecting CreateNamespace '{}' — already owned by a different tenant. State left "
                  "unchanged.",
                  log_escape(v.name));
            return;
          }
          namespaces.emplace(v.name, NamespaceMeta{v.name, v.tenant_id, v.options, now_secs()});
        } else if constexpr (std::is_same_v<T, op::DropNamespace>) {
          std::vector<std::string> dbs;
          for (const auto& [k, d] : databases)
            if (k.first == v.name) dbs.push_back(k.second);
          for (auto& d : dbs) apply_nested(op::DropDatabase{v.name, std::move(d)});
          namespaces.erase(v.name);
        } else if constexpr (std::is_same_v<T, op::CreateDatabase>) {
          if (v.namespace_ != "default" && !namespaces.count(v.namespace_)) {
            log().warn("[metadata] rejecting CreateDatabase '{}.{}' — namespace does not exist. State left unchanged.",
                         log_escape(v.namespace_), log_escape(v.name));
            return;
          }
          DbKey key{v.namespace_, v.name};
          if (databases.count(key)) return;
          databases.emplace(key, DatabaseMeta{v.namespace_, v.name, v.options, now_secs()});
        } else if constexpr (std::is_same_v<T, op::DropDatabase>) {
          if (!(v.namespace_ == "default" && v.name == "default")) {
            std::string prefix = v.namespace_ + kUnitSep + v.name + kUnitSep;
            std::vector<std::string> vis, gis, cfs;
            for (const auto& [k, m] : vector_indexes)
              if (starts_with(k, prefix)) vis.push_back(k);
            for (const auto& [k, m] : graph_indexes)
              if (starts_with(k, prefix)) gis.push_back(k);
            for (const auto& [k, m] : column_families)
              if (starts_with(strip_graph_prefix(k), prefix)) cfs.push_back(k);
            for (auto& n : vis) apply_nested(op::DropVectorIndex{std::move(n)});
            for (auto& n : gis) apply_nested(op::DropGraphIndex{std::move(n)});
            for (auto& n : cfs) apply_nested(op::DropColumnFamily{std::move(n)});
          }
          databases.erase(DbKey{v.namespace_, v.name});
        } else if constexpr (std::is_same_v<T, op::CreateColumnFamily>) {
          auto byid = cf_id_to_name.find(v.cf_id);
          if (byid != cf_id_to_name.end() && byid->second != v.name) {
            log().warn(
                "[metadata] rejecting CreateColumnFamily '{}' — cf_id {} is already used by cf '{}'. This is "
                "expected when multiple gateways allocate cf ids concurrently; the proposer must retry with a fresh "
                "id.",
                log_escape(v.name), v.cf_id, log_escape(byid->second));
            return;
          }
          auto byname = column_families.find(v.name);
          if (byname != column_families.end() && byname->second.cf_id != v.cf_id) {
            log().warn(
                "[metadata] rejecting CreateColumnFamily '{}' with cf_id {} — the CF already exists with cf_id {}. "
                "State left unchanged.",
                log_escape(v.name), v.cf_id, byname->second.cf_id);
            return;
          }
          if (auto holder = reserved_cf_id_holder(reserved_cf_ids, v.name, v.cf_id)) {
            log().warn(
                "[metadata] rejecting CreateColumnFamily '{}' with cf_id {} — that id is reserved for '{}'. State "
                "left unchanged.",
                log_escape(v.name), v.cf_id, log_escape(holder->first));
            return;
          }
          reserved_cf_ids.erase(v.name);
          cf_id_to_name[v.cf_id] = v.name;
          uint32_t nx = v.cf_id + 1;  // wraps at the top of the id space
          if (nx > next_cf_id) next_cf_id = nx;
          auto [ns, db] = cf_scope_from_name(v.name);
          uint8_t type = v.cf_type == 2 ? 2 : (ns == "system" ? 0 : 1);
          column_families[v.name] = CfMetadata{v.name, v.cf_id, v.options, now_secs(), type, ns, db};
        } else if constexpr (std::is_same_v<T, op::ReserveCfId>) {
          auto byid = cf_id_to_name.find(v.cf_id);
          if (byid != cf_id_to_name.end() && byid->second != v.name) {
            log().warn(
                "[metadata] rejecting ReserveCfId '{}' — cf_id {} is already used by cf '{}'; the proposer must "
                "retry with a fresh id.",
                log_escape(v.name), v.cf_id, log_escape(byid->second));
            return;
          }
          if (auto holder = reserved_cf_id_holder(reserved_cf_ids, v.name, v.cf_id)) {
            log().warn(
                "[metadata] rejecting ReserveCfId '{}' — cf_id {} is already reserved for '{}'; the proposer must "
                "retry with a fresh id.",
                log_escape(v.name), v.cf_id, log_escape(holder->first));
            return;
          }
          reserved_cf_ids[v.name] = v.cf_id;
          uint32_t nx = v.cf_id + 1;
          if (nx > next_cf_id) next_cf_id = nx;
          log().info("[metadata] reserved cf_id {} for '{}'", v.cf_id, log_escape(v.name));
        } else if constexpr (std::is_same_v<T, op::DropColumnFamily>) {
          auto it = column_families.find(v.name);
          if (it != column_families.end()) {
            cf_id_to_name.erase(it->second.cf_id);
            column_families.erase(it);
          }
          std::vector<uint64_t> ids;
          for (const auto& [id, s] : shards)
            if (s.cf == v.name) ids.push_back(id);
          for (uint64_t id : ids) {
            auto sit = shards.find(id);
            range_index.erase({sit->second.cf, sit->second.start_key});
            shards.erase(sit);
          }
        } else if constexpr (std::is_same_v<T, op::CreateVectorIndex> || std::is_same_v<T, op::UpdateVectorIndex>) {
          vector_indexes[v.meta.index_name] = v.meta;
        } else if constexpr (std::is_same_v<T, op::DropVectorIndex>) {
          vector_indexes.erase(v.index_name);
        } else if constexpr (std::is_same_v<T, op::UpdateGraphIndex>) {
          graph_indexes[v.meta.index_name] = v.meta;
        } else if constexpr (std::is_same_v<T, op::DropGraphIndex>) {
          graph_indexes.erase(v.index_name);
        } else if constexpr (std::is_same_v<T, op::CreateGraphIndex>) {
          GraphIndexMeta m = std::move(v.meta);
          auto existing = graph_indexes.find(m.index_name);
          if (m.distributed && m.partitions > 1 && existing == graph_indexes.end()) {
            uint32_t in_use = graph_partition_groups_in_use(graph_indexes);
            uint64_t total = uint64_t(in_use) + m.partitions;
            if (total > UINT32_MAX) total = UINT32_MAX;
            if (total > 64) {
              log().error(
                  "[MetadataState] CreateGraphIndex('{}') REFUSED: distributed partition budget exhausted ({} "
                  "group(s) in use + {} requested > {}) — drop unused distributed indexes or rebuild with fewer "
                  "partitions",
                  log_escape(m.index_name), in_use, m.partitions, 64);
              return;
            }
          }
          if (existing != graph_indexes.end()) {
            const GraphIndexMeta& e = existing->second;
            if (e.dim != 0) m.dim = e.dim;
            if (!e.model_tag.empty()) m.model_tag = e.model_tag;
            if (e.metric) m.metric = e.metric;
            if (!e.quantizer.empty()) {
              m.quantizer = e.quantizer;
            } else {
              std::string_view def = e.index_type == GraphIndexType::SpFreshIndexLsm ? "pq" : "sq8";
              if (m.quantizer != def) m.quantizer.clear();
            }
            if (e.shared_sub) m.shared_sub = e.shared_sub;
          }
          if (m.shared_sub) {
            std::optional<uint32_t> home = first_cf(m);
            if (graph_shared_sub_claimed(graph_indexes, m.index_name, *m.shared_sub, home)) {
              uint32_t fresh = max_graph_shared_sub(graph_indexes, home).value_or(0) + 1;
              log().warn(
                  "[MetadataState] shared_sub {} on cf {} already claimed;                              reassigning "
                  "'{}' to sub {} (concurrent-create race)",
                  *m.shared_sub, home ? fmt::format("Some({})", *home) : std::string("None"),
                  log_escape(m.index_name), fresh);
              m.shared_sub = fresh;
            }
          }
          graph_indexes[m.index_name] = std::move(m);
        } else if constexpr (std::is_same_v<T, op::CreateGraph>) {
          bool cf_conflict = false;
          auto byid = cf_id_to_name.find(v.cf_id);
          if (byid != cf_id_to_name.end() && byid->second != v.cf_name) {
            cf_conflict = true;
          } else {
            auto byname = column_families.find(v.cf_name);
            cf_conflict = byname != column_families.end() && byname->second.cf_id != v.cf_id;
          }
          auto sit = shards.find(v.shard.id);
          bool id_conflict = sit != shards.end() &&
                             shard_range_differs(sit->second, v.shard.cf, v.shard.start_key, v.shard.end_key);
          bool overlap = find_overlapping_shard(*this, v.shard).has_value();
          // A reservation of the id for another name, or a graph index over the partition
          // budget, would make a nested step refuse; refuse the whole operation instead so that
          // no half-built graph is left behind.
          if (!cf_conflict && reserved_cf_id_holder(reserved_cf_ids, v.cf_name, v.cf_id)) cf_conflict = true;
          bool over_budget = false;
          if (v.graph_index && v.graph_index->distributed && v.graph_index->partitions > 1 &&
              !graph_indexes.count(v.graph_index->index_name)) {
            uint64_t total = uint64_t(graph_partition_groups_in_use(graph_indexes)) + v.graph_index->partitions;
            over_budget = total > 64;
          }
          if (over_budget) {
            log().error(
                "[MetadataState] CreateGraph cf='{}' REFUSED: graph index '{}' exceeds the distributed partition "
                "budget of {} — no partial state applied",
                log_escape(v.cf_name), log_escape(v.graph_index->index_name), 64);
            return;
          }
          if (cf_conflict || id_conflict || overlap) {
            log().warn(
                "[metadata] rejecting atomic CreateGraph cf='{}' (cf_conflict={}, shard_id_conflict={}, "
                "shard_overlap={}) — no partial state applied; proposer must retry with fresh ids",
                log_escape(v.cf_name), tf(cf_conflict), tf(id_conflict), tf(overlap));
            return;
          }
          apply_nested(op::CreateColumnFamily{v.cf_name, v.cf_id, CfOptions{}, v.cf_type});
          apply_nested(op::CreateShard{std::move(v.shard)});
          if (v.graph_index) apply_nested(op::CreateGraphIndex{std::move(*v.graph_index)});
        } else if constexpr (std::is_same_v<T, op::GrantAgentTeam>) {
          auto& list = agent_team_grants[GrantKey{v.grant.tenant_id, v.grant.agent_id}];
          for (const auto& g : list)
            if (g.team_id == v.grant.team_id && !g.revoked_at) return;
          list.push_back(std::move(v.grant));
        } else if constexpr (std::is_same_v<T, op::RevokeAgentTeam>) {
          auto it = agent_team_grants.find(GrantKey{v.tenant_id, v.agent_id});
          if (it == agent_team_grants.end()) return;
          for (auto& g : it->second)
            if (g.team_id == v.team_id && !g.revoked_at) g.revoked_at = v.revoked_at;
        } else if constexpr (std::is_same_v<T, op::CreateBranch>) {
          uint64_t id = v.branch.id;
          if (id != 0) {
            if (id + 1 > next_branch_id) next_branch_id = id + 1;
          } else {
            id = next_branch_id++;
          }
          v.branch.id = id;
          branches[id] = std::move(v.branch);
        } else if constexpr (std::is_same_v<T, op::UpdateBranchStatus>) {
          auto it = branches.find(v.branch_id);
          if (it != branches.end()) it->second.status = v.status;
        } else if constexpr (std::is_same_v<T, op::DeleteBranch>) {
          branches.erase(v.branch_id);
        } else if constexpr (std::is_same_v<T, op::RegisterWatch>) {
          uint64_t id = v.watch.watch_id;
          if (id != 0) {
            if (id + 1 > next_watch_id) next_watch_id = id + 1;
          } else {
            id = next_watch_id++;
          }
          v.watch.watch_id = id;
          watches[id] = std::move(v.watch);
        } else if constexpr (std::is_same_v<T, op::UnregisterWatch>) {
          watches.erase(v.watch_id);
        }
      },
      o);
}

}  // namespace corvane::metadata

// Records, enumerations and operations of the replicated cluster metadata.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::metadata {

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;
using MonoTime = std::chrono::steady_clock::time_point;

enum class ShardStatus : uint8_t { Normal, Splitting, Merging, Migrating, Recovering };
enum class LeaderOrigin : uint8_t { Observation, Directive };
enum class VectorIndexType : uint8_t { Hnsw, PqHnsw, SqHnsw, IvfPq, IvfSq, SpfreshIvfPq, SpfreshLsmPq, DiskAnn, MultiVector };
enum class GraphIndexType : uint8_t { DiskHnsw, Temporal, HnswTemporal, SpFreshIndexLsm };
enum class DistanceMetric : uint8_t { L2, Cosine, InnerProduct };
enum class BranchStatus : uint8_t { Active, Merged, Discarded };

// Variant names in declaration order, for the text forms.
extern const std::vector<std::string_view> kShardStatusNames;
extern const std::vector<std::string_view> kLeaderOriginNames;
extern const std::vector<std::string_view> kVectorIndexTypeNames;
extern const std::vector<std::string_view> kGraphIndexTypeNames;
extern const std::vector<std::string_view> kDistanceMetricNames;
extern const std::vector<std::string_view> kBranchStatusNames;

struct ShardInfo {
  uint64_t id = 0;
  std::string cf;
  Bytes start_key;
  Bytes end_key;
  uint64_t leader_node = 0;
  std::vector<uint64_t> replicas;
  std::vector<uint64_t> learners;
  ShardStatus status = ShardStatus::Normal;
  uint64_t epoch = 0;
  bool operator==(const ShardInfo&) const = default;
};

struct NodeInfo {
  uint64_t node_id = 0;
  std::string data_addr;
  std::string raft_addr;
  bool operator==(const NodeInfo&) const = default;
};

struct CfOptions {
  bool operator==(const CfOptions&) const = default;
};

struct CfMetadata {
  std::string name;
  uint32_t cf_id = 0;
  CfOptions options;
  uint64_t created_at = 0;
  uint8_t cf_type = 1;
  std::string namespace_;
  std::string database;
  bool operator==(const CfMetadata&) const = default;
};

struct NamespaceOptions {
  uint32_t max_databases = 0;
  bool operator==(const NamespaceOptions&) const = default;
};

struct DatabaseOptions {
  uint32_t max_vector_indexes = 0;
  bool operator==(const DatabaseOptions&) const = default;
};

struct NamespaceMeta {
  std::string name;
  Uuid tenant_id{};
  NamespaceOptions options;
  uint64_t created_at = 0;
  bool operator==(const NamespaceMeta&) const = default;
};

struct DatabaseMeta {
  std::string namespace_;
  std::string name;
  DatabaseOptions options;
  uint64_t created_at = 0;
  bool operator==(const DatabaseMeta&) const = default;
};

struct VectorIndexMeta {
  std::string index_name;
  std::vector<uint64_t> node_ids;
  VectorIndexType index_type = VectorIndexType::Hnsw;
  uint32_t dim = 0;
  std::vector<float> coarse_centroids;
  std::vector<uint64_t> centroid_node_assignments;
  uint32_t nprobe_coarse = 1;
  bool pre_centroid_vectors_unmigrated = false;
  std::string model_tag;
  std::string unified_graph;
  bool operator==(const VectorIndexMeta&) const = default;
};

struct GraphIndexMeta {
  std::string index_name;
  std::vector<uint64_t> node_ids;
  GraphIndexType index_type = GraphIndexType::SpFreshIndexLsm;
  uint32_t dim = 0;
  uint16_t m_max0 = 32;
  std::vector<float> coarse_centroids;
  std::vector<uint64_t> centroid_to_node;
  uint32_t nprobe = 2;
  uint32_t partitions = 0;
  bool distributed = false;
  std::vector<uint32_t> cf_ids;
  std::optional<DistanceMetric> metric;
  std::string model_tag;
  uint64_t default_decay_half_life_ms = 0;
  std::string quantizer;
  std::optional<uint32_t> shared_sub;
  bool operator==(const GraphIndexMeta&) const = default;
};

struct AgentTeamGrant {
  std::string agent_id;
  std::string team_id;
  Uuid tenant_id{};
  uint64_t granted_at = 0;
  Uuid granted_by{};
  std::optional<uint64_t> revoked_at;
  bool operator==(const AgentTeamGrant&) const = default;
};

struct BranchMeta {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  uint64_t parent_snapshot_seq = 0;
  uint64_t created_at = 0;
  BranchStatus status = BranchStatus::Active;
  std::string label;
  std::string owner;
  bool operator==(const BranchMeta&) const = default;
};

struct WatchMeta {
  uint64_t watch_id = 0;
  std::string agent_id;
  std::string kind;
  uint32_t cf = 0;
  Bytes target;
  std::vector<uint64_t> target_shards;
  bool operator==(const WatchMeta&) const = default;
};

// ---- operations --------------------------------------------------------------------------
namespace op {
struct CreateShard { ShardInfo shard; bool operator==(const CreateShard&) const = default; };
struct DeleteShard { uint64_t shard_id = 0; bool operator==(const DeleteShard&) const = default; };
struct UpdateShardLeader {
  uint64_t shard_id = 0;
  uint64_t leader = 0;
  LeaderOrigin origin = LeaderOrigin::Observation;
  uint64_t proposed_at_ms = 0;
  bool operator==(const UpdateShardLeader&) const = default;
};
struct UpdateShardReplicas { uint64_t shard_id = 0; std::vector<uint64_t> replicas; bool operator==(const UpdateShardReplicas&) const = default; };
struct DemoteShardReplicaToLearner { uint64_t shard_id = 0; uint64_t node_id = 0; bool operator==(const DemoteShardReplicaToLearner&) const = default; };
struct PromoteShardLearner { uint64_t shard_id = 0; uint64_t node_id = 0; bool operator==(const PromoteShardLearner&) const = default; };
struct UpdateShardStatus { uint64_t shard_id = 0; ShardStatus status = ShardStatus::Normal; bool operator==(const UpdateShardStatus&) const = default; };
struct BatchUpdateShardStatus { std::vector<std::pair<uint64_t, ShardStatus>> updates; bool operator==(const BatchUpdateShardStatus&) const = default; };
struct SplitShard { uint64_t shard_id = 0; Bytes split_key; uint64_t new_shard_id = 0; bool operator==(const SplitShard&) const = default; };
struct MergeShard { uint64_t left_id = 0; uint64_t right_id = 0; uint64_t new_shard_id = 0; bool operator==(const MergeShard&) const = default; };
struct RegisterNode { NodeInfo node; bool operator==(const RegisterNode&) const = default; };
struct UnregisterNode { uint64_t node_id = 0; bool operator==(const UnregisterNode&) const = default; };
struct CreateNamespace { std::string name; Uuid tenant_id{}; NamespaceOptions options; bool operator==(const CreateNamespace&) const = default; };
struct DropNamespace { std::string name; bool operator==(const DropNamespace&) const = default; };
struct CreateDatabase { std::string namespace_; std::string name; DatabaseOptions options; bool operator==(const CreateDatabase&) const = default; };
struct DropDatabase { std::string namespace_; std::string name; bool operator==(const DropDatabase&) const = default; };
struct CreateColumnFamily { std::string name; uint32_t cf_id = 0; CfOptions options; uint8_t cf_type = 1; bool operator==(const CreateColumnFamily&) const = default; };
struct ReserveCfId { std::string name; uint32_t cf_id = 0; bool operator==(const ReserveCfId&) const = default; };
struct DropColumnFamily { std::string name; bool operator==(const DropColumnFamily&) const = default; };
struct CreateVectorIndex { VectorIndexMeta meta; bool operator==(const CreateVectorIndex&) const = default; };
struct UpdateVectorIndex { VectorIndexMeta meta; bool operator==(const UpdateVectorIndex&) const = default; };
struct DropVectorIndex { std::string index_name; bool operator==(const DropVectorIndex&) const = default; };
struct CreateGraphIndex { GraphIndexMeta meta; bool operator==(const CreateGraphIndex&) const = default; };
struct CreateGraph {
  std::string cf_name;
  uint32_t cf_id = 0;
  uint8_t cf_type = 0;
  ShardInfo shard;
  std::optional<GraphIndexMeta> graph_index;
  bool operator==(const CreateGraph&) const = default;
};
struct UpdateGraphIndex { GraphIndexMeta meta; bool operator==(const UpdateGraphIndex&) const = default; };
struct DropGraphIndex { std::string index_name; bool operator==(const DropGraphIndex&) const = default; };
struct GrantAgentTeam { AgentTeamGrant grant; bool operator==(const GrantAgentTeam&) const = default; };
struct RevokeAgentTeam { std::string agent_id; std::string team_id; Uuid tenant_id{}; uint64_t revoked_at = 0; bool operator==(const RevokeAgentTeam&) const = default; };
struct CreateBranch { BranchMeta branch; bool operator==(const CreateBranch&) const = default; };
struct UpdateBranchStatus { uint64_t branch_id = 0; BranchStatus status = BranchStatus::Active; bool operator==(const UpdateBranchStatus&) const = default; };
struct DeleteBranch { uint64_t branch_id = 0; bool operator==(const DeleteBranch&) const = default; };
struct RegisterWatch { WatchMeta watch; bool operator==(const RegisterWatch&) const = default; };
struct UnregisterWatch { uint64_t watch_id = 0; bool operator==(const UnregisterWatch&) const = default; };
}  // namespace op

// The variant index is the operation's number in the wire forms.
using MetadataOp = std::variant<
    op::CreateShard, op::DeleteShard, op::UpdateShardLeader, op::UpdateShardReplicas,
    op::DemoteShardReplicaToLearner, op::PromoteShardLearner, op::UpdateShardStatus,
    op::BatchUpdateShardStatus, op::SplitShard, op::MergeShard, op::RegisterNode, op::UnregisterNode,
    op::CreateNamespace, op::DropNamespace, op::CreateDatabase, op::DropDatabase,
    op::CreateColumnFamily, op::ReserveCfId, op::DropColumnFamily, op::CreateVectorIndex,
    op::UpdateVectorIndex, op::DropVectorIndex, op::CreateGraphIndex, op::CreateGraph,
    op::UpdateGraphIndex, op::DropGraphIndex, op::GrantAgentTeam, op::RevokeAgentTeam,
    op::CreateBranch, op::UpdateBranchStatus, op::DeleteBranch, op::RegisterWatch, op::UnregisterWatch>;

inline constexpr size_t kMetadataOpCount = 33;
extern const std::vector<std::string_view> kMetadataOpNames;

// The leadership move the rebalancer proposes: origin Directive, stamped with the wall clock.
MetadataOp leader_directive(uint64_t shard_id, uint64_t node_id);

// ---- state -------------------------------------------------------------------------------
struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  size_t operator()(const std::pair<Uuid, std::string>& p) const noexcept;
};

struct LeaderChange {
  MonoTime at;
  uint64_t shard_id = 0;
  uint64_t leader = 0;
};

struct LeaderChangeHistory {
  std::deque<LeaderChange> recent;
  std::unordered_map<uint64_t, MonoTime> last_change_at;
};

using DbKey = std::pair<std::string, std::string>;
using GrantKey = std::pair<Uuid, std::string>;

struct MetadataState {
  // Replicated members, in their encoded order.
  std::unordered_map<uint64_t, ShardInfo> shards;
  std::unordered_map<std::string, CfMetadata> column_families;
  std::unordered_map<uint32_t, std::string> cf_id_to_name;
  std::unordered_map<uint64_t, NodeInfo> nodes;
  uint64_t next_shard_id = 0;
  uint32_t next_cf_id = 0;
  std::unordered_map<std::string, uint32_t> reserved_cf_ids;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> shard_lineage;
  uint64_t registry_epoch = 0;
  std::unordered_map<std::string, NamespaceMeta> namespaces;
  std::unordered_map<DbKey, DatabaseMeta, PairHash> databases;
  std::unordered_map<std::string, VectorIndexMeta> vector_indexes;
  std::unordered_map<std::string, GraphIndexMeta> graph_indexes;
  std::unordered_map<GrantKey, std::vector<AgentTeamGrant>, PairHash> agent_team_grants;
  std::unordered_map<uint64_t, BranchMeta> branches;
  uint64_t next_branch_id = 0;
  std::unordered_map<uint64_t, WatchMeta> watches;
  uint64_t next_watch_id = 0;

  // Runtime-only members, never encoded.
  std::map<std::pair<std::string, Bytes>, uint64_t> range_index;
  LeaderChangeHistory leader_history;

  // The initial state of a new cluster.
  static MetadataState create();

  // Applies one committed operation. Never fails; a rejected operation is a log line.
  // registry_epoch rises by exactly one per call, whatever the operation does.
  void apply(MetadataOp op);

  // The state as operations, for a subscriber's initial dump.
  std::vector<MetadataOp> as_ops() const;

  void rebuild_range_index();

  // Equality of the replicated members (runtime-only members are ignored).
  bool same_replicated(const MetadataState& o) const;

 private:
  void apply_nested(MetadataOp op);
};

// (namespace, database) of a column-family name.
std::pair<std::string, std::string> cf_scope_from_name(std::string_view name);

// ---- queries used by apply and the daemons ------------------------------------------------
std::optional<uint64_t> find_overlapping_shard(const MetadataState& st, const ShardInfo& shard);
bool ids_all_contained(const std::vector<uint64_t>& ids, const std::vector<uint64_t>& in);
std::optional<std::pair<std::string, uint32_t>> reserved_cf_id_holder(
    const std::unordered_map<std::string, uint32_t>& reserved, std::string_view name, uint32_t cf_id);
uint32_t graph_partition_groups_in_use(const std::unordered_map<std::string, GraphIndexMeta>& g);
bool graph_shared_sub_claimed(const std::unordered_map<std::string, GraphIndexMeta>& g, std::string_view name,
                              uint32_t sub, std::optional<uint32_t> first_cf);
std::optional<uint32_t> max_graph_shared_sub(const std::unordered_map<std::string, GraphIndexMeta>& g,
                                             std::optional<uint32_t> first_cf);
bool shard_range_differs(const ShardInfo& s, std::string_view cf, const Bytes& start, const Bytes& end);

struct ReplicaTopUpPick {
  ShardInfo picked_shard;
  std::vector<uint64_t> add_nodes;
};
std::optional<ReplicaTopUpPick> pick_replica_topup_shard(const std::unordered_map<uint64_t, ShardInfo>& shards,
                                                         uint64_t target, const std::vector<uint64_t>& candidates);
void record_leader_change(LeaderChangeHistory& h, MonoTime t, uint64_t shard_id, uint64_t leader);
bool leader_change_is_quiet(const LeaderChangeHistory& h, uint64_t shard_id, std::chrono::nanoseconds min_age,
                            MonoTime now);

// Largest of next_cf_id, one past every created or reserved id, and 256.
uint32_t next_free_cf_id(const MetadataState& st);

// For each id in order, the URL of the node's data address ("http://" added unless the address
// already begins with "http"); an unregistered id fails with "node {} not registered".
std::variant<std::vector<std::string>, std::string> node_endpoints(const MetadataState& st,
                                                                  const std::vector<uint64_t>& ids);

// ---- routing -----------------------------------------------------------------------------
class ShardRouter {
 public:
  // The Normal shard of `cf` whose range holds `key`: the range-index entry with the greatest
  // (cf, start) not above (cf, key).
  static std::optional<ShardInfo> shard_for_key(const MetadataState& st, std::string_view cf, const Bytes& key);
};

// ---- leader balance ----------------------------------------------------------------------
std::vector<MetadataOp> plan_leader_balance(const MetadataState& state, std::chrono::nanoseconds settle, MonoTime now,
                                            const std::vector<uint64_t>& excluded);

// ---- log helpers -------------------------------------------------------------------------
// Client-supplied text made safe for one log line (control characters escaped).
std::string log_escape(std::string_view s);
std::string fmt_ids(const std::vector<uint64_t>& ids);
std::string fmt_bytes(const Bytes& b);

}  // namespace corvane::metadata

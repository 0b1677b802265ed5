#include "network/rpc/bindings.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "schema/method_list.h"

namespace corvane::rpc {
namespace {

struct Refusal {
  std::string_view method;
  bool in_a;
  bool in_b;
  std::string_view text;
};

// Refusals of the two handler sets: 22 in both, 13 only in set a, one only in set b.
constexpr Refusal kRefusals[] = {
    {"AgentManageTeamGrant", true, true, "agent_manage_team_grant: use AgentStateService (grant store is metadata-side)"},
    {"CrossShardTxnCommit", true, true, "CrossShardTxnCommit is coordinated by the gateway, not a data node"},
    {"Embed", true, true, "embed is gateway-only"},
    {"GraphQuery", true, true, "graph: query (cypher) \u2014 use gateway"},
    {"GraphRagSearch", true, true, "graph_rag_search is served by the gateway, not data nodes"},
    {"GraphShortestPath", true, true, "graph: shortest_path \u2014 use gateway"},
    {"ResolveConflict", true, true, "resolve_conflict is gateway-only"},
    {"ResolveEntities", true, true, "resolve_entities is gateway-only"},
    {"ResolveStaleTxn", true, true, "ResolveStaleTxn is coordinated by the gateway, not a data node"},
    {"TextGraphGetNode", true, true, "text_graph_get_node is gateway-only"},
    {"TextGraphPut", true, true, "text_graph_put is gateway-only"},
    {"TextGraphQueryEdges", true, true, "text_graph_query_edges is gateway-only"},
    {"TextGraphSearch", true, true, "text_graph_search is gateway-only"},
    {"TextPut", true, true, "text_put is gateway-only"},
    {"TextSearch", true, true, "text_search is gateway-only"},
    {"TripleBgp", true, true, "triple_bgp is gateway-only"},
    {"TripleLink", true, true, "triple_link is gateway-only"},
    {"TriplePut", true, true, "triple_put is gateway-only"},
    {"TripleQuery", true, true, "triple_query is gateway-only"},
    {"TxnBegin", true, true, "TxnBegin is coordinated by the gateway, not a data node"},
    {"TxnCommit", true, true, "TxnCommit is coordinated by the gateway, not a data node"},
    {"TxnRollback", true, true, "TxnRollback is coordinated by the gateway, not a data node"},
    {"GraphTemporalJoin", false, true, "graph: temporal_join \u2014 use gateway"},
    {"AgentAppendProvenance", true, false,
     "agent_append_provenance is a data-node primitive; standalone mode records provenance in-process on the "
     "audited read path"},
    {"AgentRunCheckpointGet", true, false, "agent_run_checkpoint_get is a data-node (shard-engine) primitive"},
    {"AgentStateAllocIds", true, false, "agent_state_alloc_ids is a data-node (shard-engine) primitive"},
    {"AgentStateBatchGet", true, false, "agent_state_batch_get is a data-node (shard-engine) primitive"},
    {"AgentStateBeliefDivergence", true, false,
     "agent_state_belief_divergence is a data-node (shard-engine) primitive"},
    {"AgentStateConditionalWrite", true, false,
     "agent_state_conditional_write is a data-node (shard-engine) primitive"},
    {"AgentStateEdges", true, false, "agent_state_edges is a data-node (shard-engine) primitive"},
    {"AgentStateGet", true, false,
     "agent_state_get is a data-node (shard-engine) primitive; standalone mode serves agent reads through the "
     "agent RPCs directly"},
    {"AgentStateScan", true, false,
     "agent_state_scan is a data-node (shard-engine) primitive; standalone mode serves agent reads through the "
     "agent RPCs directly"},
    {"AgentStateTeamRead", true, false, "agent_state_team_read is a data-node (shard-engine) primitive"},
    {"AgentStateVersions", true, false, "agent_state_versions is a data-node (shard-engine) primitive"},
    {"Checkpoint", true, false, "checkpoint is a data-node (shard-engine) admin op"},
    {"GraphVlogFetch", true, false, "vlog fetch is served by shard-engine data nodes"},
};

constexpr std::string_view kShardEngineMethods[] = {
    "AgentStateBatchGet", "AgentStateConditionalWrite", "AgentStateGet", "AgentStateScan", "AgentStateVersions",
    "BatchGet", "BatchWrite", "Delete", "DeleteByPrefix", "Get", "Merge", "Put", "Scan", "SparseIngest"};

constexpr std::string_view kAgentStateGraphMethods[] = {
    "AgentArtifactGet", "AgentArtifactPut", "AgentArtifactResolve", "AgentBeliefQuery", "AgentCascadeExpire",
    "AgentCheckpointGet", "AgentEdgeHistory", "AgentMergeBranch", "AgentStateAllocIds",
    "AgentStateBeliefDivergence", "AgentStateEdges", "AgentStateTeamRead", "AgentTeamDiffLocal",
    "CreateVectorIndex", "GetClusterClock", "GraphAnalyticsEdges", "GraphBatchAddNode", "GraphBatchWrite",
    "GraphGetNodesBatch", "GraphNodesByLabel", "GraphQueryEdges", "GraphRemoveNode", "GraphSearchExpand",
    "HybridSearch", "Ping", "SubscribeCommitted", "VectorBatchDelete", "VectorDelete", "VectorExport", "VectorPut",
    "VectorSample", "VectorSearch"};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view m) {
  for (auto x : list) {
    if (x == m) return true;
  }
  return false;
}

bool is_corvane_method(std::string_view method) {
  for (const auto& m : schema::methods_of(schema::kCorvaneService)) {
    if (m.method == method) return true;
  }
  return false;
}

}  // namespace

HandlerSet handler_set_for(DataNodeMode mode) {
  return mode == DataNodeMode::kShardEngine ? HandlerSet::kB : HandlerSet::kA;
}

std::optional<std::string_view> refusal_text(HandlerSet set, std::string_view method) {
  for (const auto& r : kRefusals) {
    if (r.method == method && (set == HandlerSet::kA ? r.in_a : r.in_b)) return r.text;
  }
  return std::nullopt;
}

std::optional<HandlerFamily> handler_family(HandlerSet set, std::string_view method) {
  if (!is_corvane_method(method)) return std::nullopt;
  if (refusal_text(set, method)) return HandlerFamily::kRefused;
  if (set == HandlerSet::kA) {
    if (method == "DropVectorIndex" || method == "HybridSearch") return HandlerFamily::kServiceCore;
    return HandlerFamily::kKvVector;
  }
  if (contains(kShardEngineMethods, method)) return HandlerFamily::kShardEngine;
  if (method == "DropVectorIndex" || method == "GraphTraverse") return HandlerFamily::kServiceCore;
  if (contains(kAgentStateGraphMethods, method)) return HandlerFamily::kAgentStateGraph;
  return HandlerFamily::kAgentTxnMemory;
}

Result<std::shared_ptr<ServiceTable>> make_service_table(std::string_view service, MessageLimits limits,
                                                         bool internal) {
  auto methods = schema::methods_of(service);
  if (methods.empty()) return absl::NotFoundError(fmt::format("no method list for {}", service));
  return ServiceTable::from_methods(methods, service, limits, internal);
}

namespace {

// Binds every method that `refusal` names to an UNIMPLEMENTED answer with its text.
template <typename RefusalFn>
Status bind_refusals(ServiceTable& table, RefusalFn refusal_of) {
  for (const auto& m : table.methods()) {
    std::optional<std::string_view> text = refusal_of(m->name);
    if (!text) continue;
    Status refusal = absl::UnimplementedError(std::string(*text));
    if (m->kind == schema::CallKind::kUnary) {
      CORVANE_RETURN_IF_ERROR(table.bind_unary(m->name, [refusal](CallContext&, MessagePtr) -> Task<Result<MessagePtr>> {
        co_return refusal;
      }));
    } else if (m->kind == schema::CallKind::kServerStreaming) {
      CORVANE_RETURN_IF_ERROR(table.bind_server_stream(
          m->name, [refusal](CallContext&, MessagePtr, StreamWriter&) -> Task<Status> { co_return refusal; }));
    }
  }
  return Status();
}

}  // namespace

Result<std::shared_ptr<ServiceTable>> make_data_node_corvane(HandlerSet set) {
  CORVANE_ASSIGN_OR_RETURN(auto table, make_service_table(schema::kCorvaneService, data_service_limits(), true));
  CORVANE_RETURN_IF_ERROR(bind_refusals(*table, [set](std::string_view m) { return refusal_text(set, m); }));
  return table;
}

std::optional<std::string_view> gateway_refusal_text(std::string_view method) {
  if (method == "GraphBatchWrite") return "graph_batch_write is data-node internal only";
  if (method == "GraphBatchRead") return "graph_batch_read is data-node internal only";
  if (method == "GraphVlogFetch") return "vlog fetch is served by shard-engine data nodes";
  return std::nullopt;
}

Result<std::vector<std::shared_ptr<ServiceTable>>> make_gateway_services() {
  CORVANE_ASSIGN_OR_RETURN(auto corvane, make_service_table(schema::kCorvaneService, data_service_limits(), false));
  CORVANE_RETURN_IF_ERROR(bind_refusals(*corvane, gateway_refusal_text));
  CORVANE_ASSIGN_OR_RETURN(auto agent, make_service_table(schema::kAgentStateService, data_service_limits(), false));
  return std::vector<std::shared_ptr<ServiceTable>>{std::move(corvane), std::move(agent)};
}

Result<DataNodeServices> make_data_node_services(DataNodeMode mode) {
  DataNodeServices out;
  CORVANE_ASSIGN_OR_RETURN(auto corvane, make_data_node_corvane(handler_set_for(mode)));
  out.main.push_back(std::move(corvane));
  if (mode == DataNodeMode::kStandalone) return out;
  CORVANE_ASSIGN_OR_RETURN(auto raft, make_service_table(schema::kRaftService, data_service_limits(), true));
  // InstallSnapshotStream keeps what it reads until the snapshot is whole.
  raft->set_client_stream_total_limit(snapshot_stream_total_limit(shard_snapshot_max_bytes()));
  if (mode == DataNodeMode::kShardEngine) {
    out.raft.push_back(std::move(raft));
    return out;
  }
  out.main.push_back(std::move(raft));
  if (mode == DataNodeMode::kClusterWithMetadata) {
    CORVANE_ASSIGN_OR_RETURN(auto tollwen, make_service_table(schema::kTollwenService, tollwen_limits(), true));
    CORVANE_ASSIGN_OR_RETURN(auto meta_raft,
                             make_service_table(schema::kMetadataRaftService, data_service_limits(), true));
    out.main.push_back(std::move(tollwen));
    out.main.push_back(std::move(meta_raft));
  }
  return out;
}

std::shared_ptr<ServiceTable> find_service(const std::vector<std::shared_ptr<ServiceTable>>& tables,
                                           std::string_view service) {
  for (const auto& t : tables) {
    if (t->service() == service) return t;
  }
  return nullptr;
}

}  // namespace corvane::rpc

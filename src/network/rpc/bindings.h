#pragma once
// How a data node binds the gRPC services to its servers: which services each start mode
// carries, which handler family serves each public method in handler set a (standalone and
// cluster modes) and set b (shard engine), and the methods each set refuses with a fixed text.
// Every table starts with every method answering UNIMPLEMENTED; the handler modules bind
// their methods over that default.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "network/rpc/server.h"

namespace corvane::rpc {

enum class DataNodeMode { kStandalone, kCluster, kClusterWithMetadata, kShardEngine };
enum class HandlerSet { kA, kB };

enum class HandlerFamily {
  kRefused,          // answers UNIMPLEMENTED with its fixed text
  kKvVector,         // data-node KV and vector RPC handlers (set a)
  kServiceCore,      // data-node service core and forwarding
  kShardEngine,      // shard engine, routed to the owning shard (set b)
  kAgentTxnMemory,   // data-node agent transaction and memory handlers (set b)
  kAgentStateGraph,  // data-node agent state, graph and search handlers (set b)
};

HandlerSet handler_set_for(DataNodeMode mode);

// The fixed UNIMPLEMENTED text of `method` (a name of corvane.v1.Corvane) in `set`, or
// nullopt when the set serves the method.
std::optional<std::string_view> refusal_text(HandlerSet set, std::string_view method);

// Which family serves `method` in `set`; nullopt for a name outside corvane.v1.Corvane.
std::optional<HandlerFamily> handler_family(HandlerSet set, std::string_view method);

// A table of `service` built from the method list with every method answering UNIMPLEMENTED.
Result<std::shared_ptr<ServiceTable>> make_service_table(std::string_view service, MessageLimits limits,
                                                         bool internal);

// corvane.v1.Corvane for a data node: the refused methods of `set` answer their texts, the
// others UNIMPLEMENTED until bound. Limits are CORVANE_GRPC_MAX_MESSAGE_SIZE both ways.
Result<std::shared_ptr<ServiceTable>> make_data_node_corvane(HandlerSet set);

// The services of a data node's servers in the order they are added.
struct DataNodeServices {
  std::vector<std::shared_ptr<ServiceTable>> main;  // the node's (data) server
  std::vector<std::shared_ptr<ServiceTable>> raft;  // the shard engine's Raft server; empty otherwise
};
// Standalone: Corvane (set a). Cluster: Corvane (set a), RaftService. With the metadata group:
// also Tollwen (4 MiB received, sent unlimited) and MetadataRaftService. Shard engine:
// Corvane (set b) on the data server, RaftService alone on the Raft server. RaftService caps the
// total of one InstallSnapshotStream call at snapshot_stream_total_limit(shard_snapshot_max_bytes()).
Result<DataNodeServices> make_data_node_services(DataNodeMode mode);

// The gateway's own refusals on its public service (UNIMPLEMENTED with the text): the
// data-node internal methods GraphBatchWrite, GraphBatchRead and GraphVlogFetch.
std::optional<std::string_view> gateway_refusal_text(std::string_view method);

// The gateway's server: corvane.v1.Corvane with its refusals bound and
// corvane.v1.AgentStateService, both limited to CORVANE_GRPC_MAX_MESSAGE_SIZE both ways;
// every other method answers UNIMPLEMENTED until bound.
Result<std::vector<std::shared_ptr<ServiceTable>>> make_gateway_services();

// Finds a service table by name, or nullptr.
std::shared_ptr<ServiceTable> find_service(const std::vector<std::shared_ptr<ServiceTable>>& tables,
                                           std::string_view service);

}  // namespace corvane::rpc

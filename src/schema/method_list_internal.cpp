#include "schema/method_list.h"

#include <array>

#include "corvane/v1/internal_services.pb.h"

namespace corvane::schema {

namespace {

constexpr CallKind kU = CallKind::kUnary;
constexpr CallKind kSS = CallKind::kServerStreaming;
constexpr CallKind kCS = CallKind::kClientStreaming;

#define CV "corvane.v1."

// Each service's methods are contiguous and in the order of the service definition.
constexpr std::array<MethodInfo, 18> kInternalMethods{{
    // corvane.v1.RaftService
    {kRaftService, "AppendEntries", CV "AppendEntriesRequest", CV "AppendEntriesResponse", kU},
    {kRaftService, "RequestVote", CV "RequestVoteRequest", CV "RequestVoteResponse", kU},
    {kRaftService, "InstallSnapshot", CV "InstallSnapshotRequest", CV "InstallSnapshotResponse", kU},
    {kRaftService, "InstallSnapshotStream", CV "InstallSnapshotChunk", CV "InstallSnapshotResponse", kCS},
    {kRaftService, "TimeoutNow", CV "TimeoutNowRequest", CV "TimeoutNowResponse", kU},
    {kRaftService, "ShardStateDigest", CV "ShardStateDigestRequest", CV "ShardStateDigestResponse", kU},
    // corvane.v1.MetadataRaftService
    {kMetadataRaftService, "AppendEntries", CV "AppendEntriesRequest", CV "AppendEntriesResponse", kU},
    {kMetadataRaftService, "RequestVote", CV "RequestVoteRequest", CV "RequestVoteResponse", kU},
    {kMetadataRaftService, "InstallSnapshot", CV "InstallSnapshotRequest", CV "InstallSnapshotResponse", kU},
    // corvane.v1.Tollwen
    {kTollwenService, "GetShards", CV "GetShardsRequest", CV "GetShardsResponse", kU},
    {kTollwenService, "GetColumnFamilies", CV "GetColumnFamiliesRequest", CV "GetColumnFamiliesResponse", kU},
    {kTollwenService, "ProposeOp", CV "ProposeMetadataOpRequest", CV "ProposeMetadataOpResponse", kU},
    {kTollwenService, "GetShardForKey", CV "GetShardForKeyRequest", CV "GetShardForKeyResponse", kU},
    {kTollwenService, "RegisterNode", CV "RegisterNodeRequest", CV "RegisterNodeResponse", kU},
    {kTollwenService, "SubscribeShardEvents", CV "SubscribeShardEventsRequest", CV "ShardEventProto", kSS},
    {kTollwenService, "ReportNodeStats", CV "ReportNodeStatsRequest", CV "ReportNodeStatsResponse", kU},
    {kTollwenService, "TrainVectorIndex", CV "TrainVectorIndexRequest", CV "TrainVectorIndexResponse", kU},
    {kTollwenService, "TrainCoarseRouting", CV "TrainCoarseRoutingRequest", CV "TrainCoarseRoutingResponse", kU},
}};

#undef CV

// Linking the list links the service definitions too, so the generated descriptor pool always
// holds the services this list names.
[[gnu::used]] const void* const kInternalServicesFile =
    &::descriptor_table_corvane_2fv1_2finternal_5fservices_2eproto;

}  // namespace

std::span<const MethodInfo> internal_methods() { return kInternalMethods; }

}  // namespace corvane::schema

#pragma once
// Numeric codes that travel in the corvane.v1 messages and their names.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/status.h"

namespace corvane::rpc {

// `op` of WriteEntry (also of GraphBatchWriteEntry).
enum class WriteOp : int32_t { kPut = 0, kDelete = 1, kMerge = 2 };
// INVALID_ARGUMENT "unknown write op {}" for any other value.
Result<WriteOp> write_op_from_code(int32_t code);

// `expect` of ConditionalSetRequest.
enum class SetExpectation : int32_t { kAbsent = 0, kPresent = 1, kValueEquals = 2 };
// INVALID_ARGUMENT "unknown set expectation {}" for any other value.
Result<SetExpectation> set_expectation_from_code(int32_t code);

// `condition` of ConditionalBatchWriteRequest (shifted by one against SetExpectation).
enum class BatchCondition : int32_t {
  kAbsent = 1,
  kPresent = 2,
  kValueEquals = 3,
  kReadSetUnchanged = 4,
  kSeqEquals = 5,
};
// 0: INVALID_ARGUMENT "conditional_batch_write requires a non-empty condition"; 6 and above
// or negative: INVALID_ARGUMENT "unknown write condition {}".
Result<BatchCondition> batch_condition_from_code(int32_t code);

// `metric` of vector index requests, in the order of DistanceMetric.
enum class DistanceMetric : int32_t { kL2 = 0, kCosine = 1, kInnerProduct = 2 };
std::optional<DistanceMetric> distance_metric_from_code(int32_t code);
// "L2", "Cosine", "InnerProduct".
std::string_view distance_metric_name(DistanceMetric m);
// The gateway's names: "l2", "cosine", "ip".
std::string_view distance_metric_gateway_name(DistanceMetric m);

// `index_type`, in the order of VectorIndexType: "Hnsw", "PqHnsw", "SqHnsw", "IvfPq", "IvfSq",
// "SpfreshIvfPq", "SpfreshLsmPq", "DiskAnn", "MultiVector"; nullopt outside 0..8.
std::optional<std::string_view> vector_index_type_name(int32_t code);

// `conflict_policy` of the text-graph requests. Quorum has no code; 0 and unknown codes mean
// "the configured policy" (nullopt).
enum class ConflictPolicy { kConfidence, kRecency, kTrust, kQuorum };
std::optional<ConflictPolicy> conflict_policy_from_code(int32_t code);

// `algorithm` of GraphAnalyticsRequest.
enum class AnalyticsAlgorithm : int32_t { kPageRank = 0, kWcc = 1, kDegreeCentrality = 2, kLabelPropagation = 3 };
// INVALID_ARGUMENT "unknown analytics algorithm {}" for any other value.
Result<AnalyticsAlgorithm> analytics_algorithm_from_code(int32_t code);
// "PageRank", "WCC", "DegreeCentrality", "LabelPropagation".
std::string_view analytics_algorithm_name(AnalyticsAlgorithm a);

// `status` of ShardInfoProto: "Normal", "Splitting", "Merging", "Migrating", "Recovering".
std::optional<std::string_view> shard_status_name(int32_t code);

// `state` of the transaction status records.
enum class TxnState : int32_t { kPrewritten = 0, kCommitted = 1, kAborted = 2 };
std::optional<std::string_view> txn_state_name(int32_t code);

// `outcome` of AgentResolveLockResponse.
enum class ResolveLockOutcome : int32_t { kNothingBlocks = 0, kRolledForward = 1, kLockLive = 2 };

// `action` of AgentMemoryIngestResponse.
enum class IngestAction : int32_t { kStored = 0, kReinforced = 1, kStoredAndSuperseded = 2, kNotCommitted = 3 };

// Causal edge kinds of the agent step graph; the wire carries the name, the store the number.
enum class EdgeKind : uint8_t { kTriggers, kInforms, kBranches, kMerges, kSupersedes, kDerivedFrom, kContradicts };
// Exact, case-sensitive; anything else (the empty name included): INVALID_ARGUMENT
// "unknown edge_type: {name}".
Result<EdgeKind> edge_kind_from_name(std::string_view name);
std::string_view edge_kind_name(EdgeKind k);

// Step kinds of AgentAddStepRequest.
enum class StepKind : uint8_t { kObserve, kThink, kAct, kTool, kResult };
// Exact, case-sensitive; anything else: INVALID_ARGUMENT "unknown step_type: {name}".
Result<StepKind> step_kind_from_name(std::string_view name);
std::string_view step_kind_name(StepKind k);

// Text directions of the step-graph requests: "forward", "backward", "both", compared byte for
// byte. nullopt for any other text, the empty one included (each request decides what empty means).
enum class StepDirection : uint8_t { kForward, kBackward, kBoth };
std::optional<StepDirection> step_direction_from_name(std::string_view name);
std::string_view step_direction_name(StepDirection d);
// The data node's refusal of AgentStateEdgesRequest: INVALID_ARGUMENT
// "direction must be 'forward', 'backward' or 'both', got {name}".
Result<StepDirection> state_edges_direction(std::string_view name);

// `direction` code of GraphTraverseRequest: 1 incoming, 2 both, anything else outgoing (never refused).
enum class GraphDirection : int32_t { kOutgoing = 0, kIncoming = 1, kBoth = 2 };
GraphDirection graph_direction_from_code(int32_t code);

// `kind` of GraphQueryValue; a kind outside 1..5 carries no typed value (nullopt).
enum class GraphValueKind : int32_t { kNull = 0, kInt = 1, kFloat = 2, kString = 3, kBool = 4, kBytes = 5 };
std::optional<GraphValueKind> graph_value_kind_from_code(int32_t code);

// `weight_encoding` of GraphShortestPathRequest; anything outside 0..3 reads as kUnit (never refused).
enum class WeightEncoding : int32_t { kUnit = 0, kTextToken = 1, kJsonMember = 2, kFloat32Le = 3 };
WeightEncoding weight_encoding_from_code(int32_t code);

// `op` text of CommittedChangeProto.
enum class ChangeOp : uint8_t { kPut, kDelete, kMerge, kCondPut, kCondDelete };
// "put", "delete", "merge", "cond_put", "cond_delete".
std::string_view change_op_text(ChangeOp op);
std::optional<ChangeOp> change_op_from_text(std::string_view text);

// Run status names: "Running", "Completed", "Failed", "Suspended".
enum class RunStatus : uint8_t { kRunning, kCompleted, kFailed, kSuspended };
std::string_view run_status_name(RunStatus s);
std::optional<RunStatus> run_status_from_name(std::string_view name);

// Branch status names: "Active", "Merged", "Discarded".
enum class BranchStatusName : uint8_t { kActive, kMerged, kDiscarded };
std::string_view branch_status_name(BranchStatusName s);
std::optional<BranchStatusName> branch_status_from_name(std::string_view name);

}  // namespace corvane::rpc

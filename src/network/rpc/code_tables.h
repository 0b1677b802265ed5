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

}  // namespace corvane::rpc

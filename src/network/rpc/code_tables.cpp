#include "network/rpc/code_tables.h"

#include <fmt/format.h>

namespace corvane::rpc {

Result<WriteOp> write_op_from_code(int32_t code) {
  if (code >= 0 && code <= 2) return static_cast<WriteOp>(code);
  return absl::InvalidArgumentError(fmt::format("unknown write op {}", code));
}

Result<SetExpectation> set_expectation_from_code(int32_t code) {
  if (code >= 0 && code <= 2) return static_cast<SetExpectation>(code);
  return absl::InvalidArgumentError(fmt::format("unknown set expectation {}", code));
}

Result<BatchCondition> batch_condition_from_code(int32_t code) {
  if (code == 0) return absl::InvalidArgumentError("conditional_batch_write requires a non-empty condition");
  if (code >= 1 && code <= 5) return static_cast<BatchCondition>(code);
  return absl::InvalidArgumentError(fmt::format("unknown write condition {}", code));
}

std::optional<DistanceMetric> distance_metric_from_code(int32_t code) {
  if (code >= 0 && code <= 2) return static_cast<DistanceMetric>(code);
  return std::nullopt;
}

std::string_view distance_metric_name(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::kL2:
      return "L2";
    case DistanceMetric::kCosine:
      return "Cosine";
    case DistanceMetric::kInnerProduct:
      return "InnerProduct";
  }
  return "";
}

std::string_view distance_metric_gateway_name(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::kL2:
      return "l2";
    case DistanceMetric::kCosine:
      return "cosine";
    case DistanceMetric::kInnerProduct:
      return "ip";
  }
  return "";
}

std::optional<std::string_view> vector_index_type_name(int32_t code) {
  static constexpr std::string_view kNames[] = {"Hnsw",         "PqHnsw",       "SqHnsw",  "IvfPq",      "IvfSq",
                                                "SpfreshIvfPq", "SpfreshLsmPq", "DiskAnn", "MultiVector"};
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return std::nullopt;
  return kNames[code];
}

std::optional<ConflictPolicy> conflict_policy_from_code(int32_t code) {
  switch (code) {
    case 1:
      return ConflictPolicy::kRecency;
    case 2:
      return ConflictPolicy::kTrust;
    case 3:
      return ConflictPolicy::kConfidence;
    default:
      return std::nullopt;
  }
}

Result<AnalyticsAlgorithm> analytics_algorithm_from_code(int32_t code) {
  if (code >= 0 && code <= 3) return static_cast<AnalyticsAlgorithm>(code);
  return absl::InvalidArgumentError(fmt::format("unknown analytics algorithm {}", code));
}

std::string_view analytics_algorithm_name(AnalyticsAlgorithm a) {
  switch (a) {
    case AnalyticsAlgorithm::kPageRank:
      return "PageRank";
    case AnalyticsAlgorithm::kWcc:
      return "WCC";
    case AnalyticsAlgorithm::kDegreeCentrality:
      return "DegreeCentrality";
    case AnalyticsAlgorithm::kLabelPropagation:
      return "LabelPropagation";
  }
  return "";
}

std::optional<std::string_view> shard_status_name(int32_t code) {
  static constexpr std::string_view kNames[] = {"Normal", "Splitting", "Merging", "Migrating", "Recovering"};
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return std::nullopt;
  return kNames[code];
}

std::optional<std::string_view> txn_state_name(int32_t code) {
  static constexpr std::string_view kNames[] = {"Prewritten", "Committed", "Aborted"};
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return std::nullopt;
  return kNames[code];
}

}  // namespace corvane::rpc

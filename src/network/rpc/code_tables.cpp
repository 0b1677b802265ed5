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

namespace {

template <size_t N>
std::optional<size_t> index_of(const std::string_view (&names)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

constexpr std::string_view kEdgeKindNames[] = {"Triggers",   "Informs",     "Branches",   "Merges",
                                               "Supersedes", "DerivedFrom", "Contradicts"};
constexpr std::string_view kStepKindNames[] = {"Observe", "Think", "Act", "Tool", "Result"};
constexpr std::string_view kDirectionNames[] = {"forward", "backward", "both"};
constexpr std::string_view kChangeOpTexts[] = {"put", "delete", "merge", "cond_put", "cond_delete"};
constexpr std::string_view kRunStatusNames[] = {"Running", "Completed", "Failed", "Suspended"};
constexpr std::string_view kBranchStatusNames[] = {"Active", "Merged", "Discarded"};

}  // namespace

Result<EdgeKind> edge_kind_from_name(std::string_view name) {
  if (auto i = index_of(kEdgeKindNames, name)) return static_cast<EdgeKind>(*i);
  return absl::InvalidArgumentError(fmt::format("unknown edge_type: {}", name));
}
std::string_view edge_kind_name(EdgeKind k) { return kEdgeKindNames[static_cast<size_t>(k)]; }

Result<StepKind> step_kind_from_name(std::string_view name) {
  if (auto i = index_of(kStepKindNames, name)) return static_cast<StepKind>(*i);
  return absl::InvalidArgumentError(fmt::format("unknown step_type: {}", name));
}
std::string_view step_kind_name(StepKind k) { return kStepKindNames[static_cast<size_t>(k)]; }

std::optional<StepDirection> step_direction_from_name(std::string_view name) {
  if (auto i = index_of(kDirectionNames, name)) return static_cast<StepDirection>(*i);
  return std::nullopt;
}
std::string_view step_direction_name(StepDirection d) { return kDirectionNames[static_cast<size_t>(d)]; }

Result<StepDirection> state_edges_direction(std::string_view name) {
  if (auto d = step_direction_from_name(name)) return *d;
  return absl::InvalidArgumentError(fmt::format("direction must be 'forward', 'backward' or 'both', got {}", name));
}

GraphDirection graph_direction_from_code(int32_t code) {
  if (code == 1 || code == 2) return static_cast<GraphDirection>(code);
  return GraphDirection::kOutgoing;
}

std::optional<GraphValueKind> graph_value_kind_from_code(int32_t code) {
  if (code >= 1 && code <= 5) return static_cast<GraphValueKind>(code);
  return std::nullopt;
}

WeightEncoding weight_encoding_from_code(int32_t code) {
  if (code >= 0 && code <= 3) return static_cast<WeightEncoding>(code);
  return WeightEncoding::kUnit;
}

std::string_view change_op_text(ChangeOp op) { return kChangeOpTexts[static_cast<size_t>(op)]; }
std::optional<ChangeOp> change_op_from_text(std::string_view text) {
  if (auto i = index_of(kChangeOpTexts, text)) return static_cast<ChangeOp>(*i);
  return std::nullopt;
}

std::string_view run_status_name(RunStatus s) { return kRunStatusNames[static_cast<size_t>(s)]; }
std::optional<RunStatus> run_status_from_name(std::string_view name) {
  if (auto i = index_of(kRunStatusNames, name)) return static_cast<RunStatus>(*i);
  return std::nullopt;
}

std::string_view branch_status_name(BranchStatusName s) { return kBranchStatusNames[static_cast<size_t>(s)]; }
std::optional<BranchStatusName> branch_status_from_name(std::string_view name) {
  if (auto i = index_of(kBranchStatusNames, name)) return static_cast<BranchStatusName>(*i);
  return std::nullopt;
}

}  // namespace corvane::rpc

#include "network/rpc/code_tables.h"

#include <gtest/gtest.h>

namespace corvane::rpc {
namespace {

TEST(CodeTablesTest, RefusedCodesCarryTheirTexts) {
  struct Case {
    Status status;
    std::string want;
  };
  const Case cases[] = {
      {write_op_from_code(3).status(), "unknown write op 3"},
      {write_op_from_code(-1).status(), "unknown write op -1"},
      {set_expectation_from_code(3).status(), "unknown set expectation 3"},
      {batch_condition_from_code(0).status(), "conditional_batch_write requires a non-empty condition"},
      {batch_condition_from_code(6).status(), "unknown write condition 6"},
      {batch_condition_from_code(-2).status(), "unknown write condition -2"},
      {analytics_algorithm_from_code(4).status(), "unknown analytics algorithm 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(c.status.message(), c.want);
  }
  EXPECT_EQ(*write_op_from_code(2), WriteOp::kMerge);
  EXPECT_EQ(*set_expectation_from_code(2), SetExpectation::kValueEquals);
  EXPECT_EQ(*batch_condition_from_code(4), BatchCondition::kReadSetUnchanged);
  EXPECT_EQ(*batch_condition_from_code(5), BatchCondition::kSeqEquals);
}

TEST(CodeTablesTest, Names) {
  EXPECT_EQ(distance_metric_gateway_name(*distance_metric_from_code(2)), "ip");
  EXPECT_EQ(distance_metric_name(DistanceMetric::kCosine), "Cosine");
  EXPECT_FALSE(distance_metric_from_code(3).has_value());
  EXPECT_EQ(*vector_index_type_name(0), "Hnsw");
  EXPECT_EQ(*vector_index_type_name(8), "MultiVector");
  EXPECT_FALSE(vector_index_type_name(9).has_value());
  EXPECT_EQ(conflict_policy_from_code(3), ConflictPolicy::kConfidence);
  EXPECT_EQ(conflict_policy_from_code(1), ConflictPolicy::kRecency);
  EXPECT_FALSE(conflict_policy_from_code(0).has_value());
  EXPECT_FALSE(conflict_policy_from_code(4).has_value());
  EXPECT_EQ(analytics_algorithm_name(AnalyticsAlgorithm::kWcc), "WCC");
  EXPECT_EQ(*shard_status_name(4), "Recovering");
  EXPECT_FALSE(shard_status_name(5).has_value());
  EXPECT_EQ(*txn_state_name(0), "Prewritten");
}

TEST(CodeTablesTest, StepGraphNamesAreExactAndCaseSensitive) {
  const std::string_view edges[] = {"Triggers",   "Informs",     "Branches",   "Merges",
                                    "Supersedes", "DerivedFrom", "Contradicts"};
  for (size_t i = 0; i < std::size(edges); ++i) {
    auto k = edge_kind_from_name(edges[i]);
    ASSERT_TRUE(k.ok()) << edges[i];
    EXPECT_EQ(static_cast<size_t>(*k), i);
    EXPECT_EQ(edge_kind_name(*k), edges[i]);
  }
  const std::string_view steps[] = {"Observe", "Think", "Act", "Tool", "Result"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto k = step_kind_from_name(steps[i]);
    ASSERT_TRUE(k.ok()) << steps[i];
    EXPECT_EQ(static_cast<size_t>(*k), i);
    EXPECT_EQ(step_kind_name(*k), steps[i]);
  }
  struct Refusal {
    Status status;
    std::string want;
  };
  const Refusal refusals[] = {
      {edge_kind_from_name("triggers").status(), "unknown edge_type: triggers"},
      {edge_kind_from_name("").status(), "unknown edge_type: "},
      {step_kind_from_name("observe").status(), "unknown step_type: observe"},
      {step_kind_from_name("").status(), "unknown step_type: "},
      {state_edges_direction("").status(), "direction must be 'forward', 'backward' or 'both', got "},
      {state_edges_direction("Forward").status(), "direction must be 'forward', 'backward' or 'both', got Forward"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(r.status.message(), r.want);
  }
  EXPECT_EQ(step_direction_from_name("forward"), StepDirection::kForward);
  EXPECT_EQ(step_direction_from_name("backward"), StepDirection::kBackward);
  EXPECT_EQ(*state_edges_direction("both"), StepDirection::kBoth);
  EXPECT_EQ(step_direction_name(StepDirection::kBoth), "both");
  EXPECT_FALSE(step_direction_from_name("BOTH").has_value());
  EXPECT_FALSE(step_direction_from_name("").has_value());
}

TEST(CodeTablesTest, GraphCodesFallBackInsteadOfRefusing) {
  struct Case {
    int32_t code;
    GraphDirection direction;
    WeightEncoding weight;
    std::optional<GraphValueKind> kind;
  };
  const Case cases[] = {
      {0, GraphDirection::kOutgoing, WeightEncoding::kUnit, std::nullopt},
      {1, GraphDirection::kIncoming, WeightEncoding::kTextToken, GraphValueKind::kInt},
      {2, GraphDirection::kBoth, WeightEncoding::kJsonMember, GraphValueKind::kFloat},
      {3, GraphDirection::kOutgoing, WeightEncoding::kFloat32Le, GraphValueKind::kString},
      {4, GraphDirection::kOutgoing, WeightEncoding::kUnit, GraphValueKind::kBool},
      {5, GraphDirection::kOutgoing, WeightEncoding::kUnit, GraphValueKind::kBytes},
      {6, GraphDirection::kOutgoing, WeightEncoding::kUnit, std::nullopt},
      {-1, GraphDirection::kOutgoing, WeightEncoding::kUnit, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph_direction_from_code(c.code), c.direction) << c.code;
    EXPECT_EQ(weight_encoding_from_code(c.code), c.weight) << c.code;
    EXPECT_EQ(graph_value_kind_from_code(c.code), c.kind) << c.code;
  }
}

TEST(CodeTablesTest, ChangeOpAndStatusTexts) {
  const std::string_view ops[] = {"put", "delete", "merge", "cond_put", "cond_delete"};
  for (size_t i = 0; i < std::size(ops); ++i) {
    EXPECT_EQ(change_op_text(static_cast<ChangeOp>(i)), ops[i]);
    EXPECT_EQ(change_op_from_text(ops[i]), static_cast<ChangeOp>(i));
  }
  EXPECT_FALSE(change_op_from_text("Put").has_value());
  const std::string_view runs[] = {"Running", "Completed", "Failed", "Suspended"};
  for (size_t i = 0; i < std::size(runs); ++i) {
    EXPECT_EQ(run_status_name(static_cast<RunStatus>(i)), runs[i]);
    EXPECT_EQ(run_status_from_name(runs[i]), static_cast<RunStatus>(i));
  }
  EXPECT_FALSE(run_status_from_name("running").has_value());
  const std::string_view branches[] = {"Active", "Merged", "Discarded"};
  for (size_t i = 0; i < std::size(branches); ++i) {
    EXPECT_EQ(branch_status_name(static_cast<BranchStatusName>(i)), branches[i]);
    EXPECT_EQ(branch_status_from_name(branches[i]), static_cast<BranchStatusName>(i));
  }
  EXPECT_FALSE(branch_status_from_name("").has_value());
}

}  // namespace
}  // namespace corvane::rpc

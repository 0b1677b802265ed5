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

}  // namespace
}  // namespace corvane::rpc

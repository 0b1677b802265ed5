#include "metadata/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace corvane::metadata {
namespace {

std::string decode_error(std::string_view text) {
  auto r = decode_metadata_op_json(text);
  if (r.ok()) return "OK";
  return std::string(r.status().message());
}

std::string canonical(std::string_view text) {
  auto r = decode_metadata_op_json(text);
  if (!r.ok()) return "ERR " + std::string(r.status().message());
  auto e = encode_metadata_op_json(*r);
  return e.ok() ? *e : "ENC " + std::string(e.status().message());
}

TEST(MetadataOpJson, CanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"UpdateShardLeader":{"leader":2,"shard_id":5}})",
       R"({"UpdateShardLeader":{"shard_id":5,"leader":2,"origin":"Observation","proposed_at_ms":0}})"},
      {R"({"DeleteShard":7})", R"({"DeleteShard":7})"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":4,"options":{}}})",
       R"({"CreateColumnFamily":{"name":"c","cf_id":4,"options":{},"cf_type":1}})"},
      {R"({"CreateNamespace":["ns","6BA7B8109DAD11D180B400C04FD430C8"]})",
       R"({"CreateNamespace":{"name":"ns","tenant_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","options":{"max_databases":0}}})"},
      {R"({"CreateNamespace":{"name":"ns","tenant_id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}","options":[3]}})",
       R"({"CreateNamespace":{"name":"ns","tenant_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","options":{"max_databases":3}}})"},
      {R"({"DeleteBranch":{"branch_id":4,"note":{"a":[1,2]}}})", R"({"DeleteBranch":{"branch_id":4}})"},
      {" {\"DeleteBranch\" : [4] } \n\t", R"({"DeleteBranch":{"branch_id":4}})"},
      {R"({"UpdateShardStatus":{"shard_id":1,"status":{"Recovering":null}}})",
       R"({"UpdateShardStatus":{"shard_id":1,"status":"Recovering"}})"},
      {R"({"UnregisterNode":{"node_id":18446744073709551615}})", R"({"UnregisterNode":{"node_id":18446744073709551615}})"},
      {R"({"DropColumnFamily":{"name":"a\u001fb\ud83d\ude00"}})", "{\"DropColumnFamily\":{\"name\":\"a\\u001fb\xF0\x9F\x98\x80\"}}"},
      {R"({"BatchUpdateShardStatus":{"updates":[]}})", R"({"BatchUpdateShardStatus":{"updates":[]}})"},
      {R"({"CreateGraph":{"cf_name":"g","cf_id":3,"cf_type":2,"shard":[1,"g",[],[],1,[1],[],"Normal",0]}})",
       R"({"CreateGraph":{"cf_name":"g","cf_id":3,"cf_type":2,"shard":{"id":1,"cf":"g","start_key":[],"end_key":[],"leader_node":1,"replicas":[1],"learners":[],"status":"Normal","epoch":0},"graph_index":null}})"},
      {R"({"CreateGraphIndex":{"index_name":"g","node_ids":[]}})",
       R"({"CreateGraphIndex":{"index_name":"g","node_ids":[],"index_type":"SpFreshIndexLsm","dim":0,"m_max0":32,"coarse_centroids":[],"centroid_to_node":[],"nprobe":2,"partitions":0,"distributed":false,"cf_ids":[],"metric":null,"model_tag":"","default_decay_half_life_ms":0,"quantizer":"","shared_sub":null}})"},
      {R"({"GrantAgentTeam":{"grant":["a","t","00000000-0000-0000-0000-000000000001",1,"00000000-0000-0000-0000-000000000002"]}})",
       R"({"GrantAgentTeam":{"grant":{"agent_id":"a","team_id":"t","tenant_id":"00000000-0000-0000-0000-000000000001","granted_at":1,"granted_by":"00000000-0000-0000-0000-000000000002","revoked_at":null}}})"},
      {R"({"CreateBranch":[1,0,0,0,"Active","x"]})",
       R"({"CreateBranch":{"id":1,"parent_id":0,"parent_snapshot_seq":0,"created_at":0,"status":"Active","label":"x","owner":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

TEST(MetadataOpJson, ErrorTexts) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"({"SplitShard":[3]})", "invalid length 1, expected struct variant MetadataOp::SplitShard with 3 elements at line 1 column 17"},
      {R"({"SplitShard":5})", "invalid type: integer `5`, expected struct variant MetadataOp::SplitShard at line 1 column 15"},
      {R"({"DeleteBranch":[4,5]})", "trailing characters at line 1 column 20"},
      {R"({"DeleteBranch":[]})", "invalid length 0, expected struct variant MetadataOp::DeleteBranch with 1 element at line 1 column 18"},
      {R"({"DeleteBranch":{"branch_id":4,"branch_id":5}})", "duplicate field `branch_id` at line 1 column 42"},
      {R"("DeleteShard")", "invalid type: unit variant, expected newtype variant"},
      {R"("DeleteBranch")", "invalid type: unit variant, expected struct variant"},
      {R"({"DeleteShard":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"DeleteShard":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"DeleteShard":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 18"},
      {R"({"DeleteShard":7,"DeleteBranch":{"branch_id":1}})", "expected value at line 1 column 16"},
      {"{}", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"DeleteShard\":1} x", "trailing characters at line 1 column 19"},
      {"{\n\"DeleteShard\":\n01}", "invalid number at line 3 column 2"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":4}})", "missing field `options` at line 1 column 44"},
      {R"({"BatchUpdateShardStatus":{"updates":[[3]]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 41"},
      {R"({"BatchUpdateShardStatus":{"updates":[3]}})", "invalid type: integer `3`, expected a tuple of size 2 at line 1 column 39"},
      {R"({"BatchUpdateShardStatus":{"updates":[[3,"Normal",1]]}})", "trailing characters at line 1 column 51"},
      {R"({"UpdateShardStatus":{"shard_id":1,"status":{"Normal":0}}})", "invalid type: integer `0`, expected unit at line 1 column 55"},
      {R"({"UpdateShardStatus":{"shard_id":1,"status":null}})", "expected value at line 1 column 45"},
      {R"({"UpdateShardStatus":{"shard_id":1,"status":"recovering"}})",
       "unknown variant `recovering`, expected one of `Normal`, `Splitting`, `Merging`, `Migrating`, `Recovering` at line 1 column 56"},
      {R"({"UpdateShardLeader":{"shard_id":1,"leader":2,"origin":"directive"}})",
       "unknown variant `directive`, expected `Observation` or `Directive` at line 1 column 66"},
      {R"({"CreateNamespace":["ns",5]})", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 26"},
      {R"({"CreateNamespace":["ns","abc"]})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 30"},
      {R"({"CreateNamespace":["ns","6ba7b810-9dad-11d1-80b4-00c04fd430"]})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 10 at line 1 column 61"},
      {R"({"CreateGraph":["g",1,2,[1,"g",[],[],1,[1],[],"Normal",0]]})",
       "invalid length 4, expected struct variant MetadataOp::CreateGraph with 5 elements at line 1 column 58"},
      {R"({"CreateShard":[1,"c",[],[],1,[1],[]]})", "invalid length 7, expected struct ShardInfo with 9 elements at line 1 column 37"},
      {R"({"RegisterNode":5})", "invalid type: integer `5`, expected struct NodeInfo at line 1 column 17"},
      {R"({"ReserveCfId":{"name":"x","cf_id":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"CreateGraphIndex":{"index_name":"g","node_ids":[],"m_max0":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 66"},
      {R"({"SplitShard":{"shard_id":1,"split_key":[256],"new_shard_id":2}})", "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {R"({"SplitShard":{"shard_id":1,"split_key":"ab","new_shard_id":2}})", "invalid type: string \"ab\", expected a sequence at line 1 column 44"},
      {R"({"CreateVectorIndex":{"index_name":"v","node_ids":[1],"coarse_centroids":[null]}})", "invalid type: null, expected f32 at line 1 column 78"},
      {R"({"DropColumnFamily":{"name":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 35"},
      {R"({"DeleteBranch":{"branch_id":1,}})", "trailing comma at line 1 column 32"},
      {R"({"DeleteShard":nul})", "expected ident at line 1 column 19"},
      {R"({"deleteShard":1})", std::string("unknown variant `deleteShard`, expected one of ")},
  };
  for (const auto& c : cases) {
    std::string got = decode_error(c.in);
    if (c.err.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.in;
    } else {
      EXPECT_EQ(got, c.err) << c.in;
    }
  }
  std::string nested(200, '[');
  EXPECT_EQ(decode_error("{\"DeleteBranch\":{\"x\":" + nested), "EOF while parsing a list at line 1 column 221")
      << "skipped values have no depth limit";
  EXPECT_EQ(decode_error(R"({"CreateGraph":{"cf_name":"g","cf_id":1,"cf_type":1,"shard":[[]]}})"),
            "invalid type: sequence, expected u64 at line 1 column 61");
}

MetadataOp sample(size_t idx) {
  Uuid u = testing::seq_uuid(3);
  ShardInfo s{9, "c\x1f", {0, 0xff}, {}, 2, {1, 2}, {2}, ShardStatus::Migrating, 4};
  GraphIndexMeta g;
  g.index_name = "g";
  g.node_ids = {1};
  g.coarse_centroids = {0.1f, -2.5f, 1e-7f, 3.4e38f};
  g.metric = DistanceMetric::InnerProduct;
  g.shared_sub = 4;
  VectorIndexMeta v{"v", {1}, VectorIndexType::SpfreshLsmPq, 2, {1.5f}, {1}, 3, true, "m", "u"};
  switch (idx) {
    case 0: return op::CreateShard{s};
    case 1: return op::DeleteShard{UINT64_MAX};
    case 2: return op::UpdateShardLeader{1, 2, LeaderOrigin::Directive, 1700000000000};
    case 3: return op::UpdateShardReplicas{1, {3, 4}};
    case 4: return op::DemoteShardReplicaToLearner{1, 2};
    case 5: return op::PromoteShardLearner{1, 2};
    case 6: return op::UpdateShardStatus{1, ShardStatus::Splitting};
    case 7: return op::BatchUpdateShardStatus{{{1, ShardStatus::Merging}, {2, ShardStatus::Normal}}};
    case 8: return op::SplitShard{1, {'m'}, 2};
    case 9: return op::MergeShard{1, 2, 3};
    case 10: return op::RegisterNode{NodeInfo{1, "h:1", "h:2"}};
    case 11: return op::UnregisterNode{1};
    case 12: return op::CreateNamespace{"ns", u, {5}};
    case 13: return op::DropNamespace{"ns"};
    case 14: return op::CreateDatabase{"ns", "db", {6}};
    case 15: return op::DropDatabase{"ns", "db"};
    case 16: return op::CreateColumnFamily{"cf\"\\", 300, {}, 2};
    case 17: return op::ReserveCfId{"x", 301};
    case 18: return op::DropColumnFamily{"x"};
    case 19: return op::CreateVectorIndex{v};
    case 20: return op::UpdateVectorIndex{v};
    case 21: return op::DropVectorIndex{"v"};
    case 22: return op::CreateGraphIndex{g};
    case 23: return op::CreateGraph{"g:x", 302, 2, s, g};
    case 24: return op::UpdateGraphIndex{g};
    case 25: return op::DropGraphIndex{"g"};
    case 26: return op::GrantAgentTeam{AgentTeamGrant{"a", "t", u, 1, testing::seq_uuid(9), 7}};
    case 27: return op::RevokeAgentTeam{"a", "t", u, 8};
    case 28: return op::CreateBranch{BranchMeta{1, 2, 3, 4, BranchStatus::Discarded, "l", "o"}};
    case 29: return op::UpdateBranchStatus{1, BranchStatus::Merged};
    case 30: return op::DeleteBranch{1};
    case 31: return op::RegisterWatch{WatchMeta{1, "a", "k", 300, {1, 2}, {3}}};
    default: return op::UnregisterWatch{1};
  }
}

TEST(MetadataOpJson, AllVariantsRoundTrip) {
  for (size_t i = 0; i < kMetadataOpCount; ++i) {
    MetadataOp o = sample(i);
    ASSERT_EQ(o.index(), i);
    auto text = encode_metadata_op_json(o);
    ASSERT_TRUE(text.ok()) << text.status();
    auto back = decode_metadata_op_json(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.status();
    EXPECT_TRUE(*back == o) << *text;
    EXPECT_EQ(*encode_metadata_op_json(*back), *text);
  }
}

TEST(MetadataOpJson, RefusesWhatNoReplicaCouldDecode) {
  VectorIndexMeta v{"v", {1}};
  v.coarse_centroids = {1.0f, std::nanf("")};
  auto r = encode_metadata_op_json(op::CreateVectorIndex{v});
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  GraphIndexMeta g;
  g.coarse_centroids = {INFINITY};
  EXPECT_FALSE(encode_metadata_op_json(op::CreateGraphIndex{g}).ok());
  EXPECT_FALSE(encode_metadata_op_json(op::DropColumnFamily{"bad\xff"}).ok());
  EXPECT_TRUE(encode_metadata_op_json(op::DropColumnFamily{"ok\x1f"}).ok());
  // A number beyond the f32 range reads as infinity: the proposal is refused when re-encoded.
  auto big = decode_metadata_op_json(R"({"CreateVectorIndex":{"index_name":"v","node_ids":[],"coarse_centroids":[1e39]}})");
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(encode_metadata_op_json(*big).ok());
}

TEST(MetadataOpTool, PrintsCanonicalFormOrError) {
  std::string tool = METAOP_PATH;
  int rc = 0;
  std::string out =
      testing::run("printf '%s' '{\"UpdateShardLeader\":{\"leader\":2,\"shard_id\":5}}' | " + tool, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "{\"UpdateShardLeader\":{\"shard_id\":5,\"leader\":2,\"origin\":\"Observation\",\"proposed_at_ms\":0}}\n");
  out = testing::run("printf '%s' '{\"SplitShard\":[3]}' | " + tool + " 2>&1", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "invalid length 1, expected struct variant MetadataOp::SplitShard with 3 elements at line 1 column 17\n");
}

}  // namespace
}  // namespace corvane::metadata

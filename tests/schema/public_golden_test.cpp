// Exact encodings of the numbering and presence pitfalls of the public and agent messages.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "corvane/v1/agent.pb.h"
#include "corvane/v1/agent_coord.pb.h"
#include "corvane/v1/graph.pb.h"
#include "corvane/v1/graph_query.pb.h"
#include "corvane/v1/kv.pb.h"
#include "corvane/v1/node.pb.h"
#include "corvane/v1/records.pb.h"
#include "corvane/v1/replies.pb.h"
#include "corvane/v1/text_graph.pb.h"
#include "corvane/v1/vector.pb.h"
#include "schema/map_fields.h"

namespace corvane::schema {
namespace {

namespace v1 = ::corvane::v1;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <typename M>
std::string enc(const M& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

struct Golden {
  const char* name;
  std::function<std::string()> encode;
  const char* want;  // hex bytes of the whole encoding
};

const Golden kGolden[] = {
    // Key-value and transaction requests.
    {"ConditionalSetRequest.expected_value is field 7",
     [] {
       v1::ConditionalSetRequest m;
       m.set_expected_value("a");
       return enc(m);
     },
     "3a 01 61"},
    {"ConditionalSetRequest.expect 0 is not written",
     [] {
       v1::ConditionalSetRequest m;
       m.set_expect(0);
       m.set_key("k");
       return enc(m);
     },
     "12 01 6b"},
    {"WriteEntry.cf above 2^31 is a 5-byte varint",
     [] {
       v1::WriteEntry m;
       m.set_cf(2147483648u);
       return enc(m);
     },
     "08 80 80 80 80 08"},
    {"WriteEntry.op negative is sign-extended",
     [] {
       v1::WriteEntry m;
       m.set_op(-1);
       return enc(m);
     },
     "10 ff ff ff ff ff ff ff ff ff 01"},
    {"ConditionalBatchWriteRequest present empty gate",
     [] {
       v1::ConditionalBatchWriteRequest m;
       m.mutable_gate();
       m.set_condition(5);
       m.set_condition_seq(7);
       return enc(m);
     },
     "0a 00 10 05 40 07"},
    {"BatchGetRequest.keys keeps empty keys, unpacked",
     [] {
       v1::BatchGetRequest m;
       m.add_keys("");
       m.add_keys("a");
       return enc(m);
     },
     "12 00 12 01 61"},
    {"SubscribeCommittedRequest shard_id 1, cf 3",
     [] {
       v1::SubscribeCommittedRequest m;
       m.set_shard_id(1);
       m.set_cf(2);
       return enc(m);
     },
     "08 01 18 02"},
    {"CrossShardCommitRequest.primary_key is field 3",
     [] {
       v1::CrossShardCommitRequest m;
       m.set_primary_key("k");
       return enc(m);
     },
     "1a 01 6b"},
    {"TxnCommitRequest.txn_id is field 1",
     [] {
       v1::TxnCommitRequest m;
       m.set_txn_id("k");
       return enc(m);
     },
     "0a 01 6b"},

    // Node statistics and shard events.
    {"GetNodeStatsResponse field 16 takes a two-byte key",
     [] {
       v1::GetNodeStatsResponse m;
       m.set_cross_shard_txn_enabled(true);
       return enc(m);
     },
     "80 01 01"},
    {"GetNodeStatsResponse doubles use wire type 1",
     [] {
       v1::GetNodeStatsResponse m;
       m.set_cpu_usage_percent(1.0);
       m.set_wal_bytes_written_total(2.0);
       return enc(m);
     },
     "19 00 00 00 00 00 00 f0 3f 41 00 00 00 00 00 00 00 40"},
    {"ShardEventProto seq 2, snapshot 3",
     [] {
       v1::ShardEventProto m;
       m.set_op_json("{}");
       m.set_seq(9);
       m.set_snapshot(true);
       return enc(m);
     },
     "0a 02 7b 7d 10 09 18 01"},

    // Vector messages.
    {"VectorIndexConfig.compact_delete_ratio keyed 85 01",
     [] {
       v1::VectorIndexConfig m;
       m.set_compact_delete_ratio(0.5f);
       return enc(m);
     },
     "85 01 00 00 00 3f"},
    {"VectorIndexConfig two-byte keys of 21, 22, 24, 25",
     [] {
       v1::VectorIndexConfig m;
       m.set_diskann_alpha(1.0f);
       m.add_indexed_fields();
       m.set_tenant_key("t");
       m.set_tenant_promote_threshold(1);
       return enc(m);
     },
     "ad 01 00 00 80 3f b2 01 00 c2 01 01 74 c8 01 01"},
    {"CreateVectorIndexRequest present default config",
     [] {
       v1::CreateVectorIndexRequest m;
       m.mutable_config();
       return enc(m);
     },
     "12 00"},
    {"VectorSearchRequest.group_missing_as_own keyed 80 01",
     [] {
       v1::VectorSearchRequest m;
       m.set_group_missing_as_own(true);
       return enc(m);
     },
     "80 01 01"},
    {"VectorTrainRequest centroids packed before dim",
     [] {
       v1::VectorTrainRequest m;
       m.add_centroids(1.0f);
       m.set_dim(1);
       return enc(m);
     },
     "12 04 00 00 80 3f 18 01"},
    {"VectorBatchPutEntry numbers from 1",
     [] {
       v1::VectorBatchPutEntry m;
       m.set_vector_id(1);
       return enc(m);
     },
     "08 01"},
    {"VectorFilterValue oneof member at default is written",
     [] {
       v1::VectorFilterValue m;
       m.set_int_value(0);
       return enc(m);
     },
     "10 00"},
    {"VectorFilter empty And is written",
     [] {
       v1::VectorFilter m;
       m.mutable_and_group();
       return enc(m);
     },
     "12 00"},

    // Map fields as entry messages.
    {"zero-length map entry",
     [] {
       v1::TripleBgpRow m;
       write_map(std::map<std::string, std::string>{{"", ""}}, m.mutable_bindings());
       return enc(m);
     },
     "0a 00"},
    {"term-weight map leaves a zero weight out, writes NaN",
     [] {
       v1::HybridSearchRequest m;
       write_map(std::map<std::string, float>{{"a", 0.0f}}, m.mutable_sparse_query());
       v1::SparseDocProto d;
       write_map(std::map<std::string, float>{{"", std::numeric_limits<float>::quiet_NaN()}},
                 d.mutable_weights());
       return enc(m) + enc(d);
     },
     "1a 03 0a 01 61 12 05 15 00 00 c0 7f"},
    {"attribute value with no member set is left out of its entry",
     [] {
       v1::VectorPutRequest m;
       write_map(std::map<std::string, v1::VectorFilterValue>{{"a", {}}}, m.mutable_attributes());
       return enc(m);
     },
     "22 03 0a 01 61"},

    // Graph, triple and text-graph messages.
    {"GraphAddNodeEntry properties 2, vector 3, labels 4",
     [] {
       v1::GraphAddNodeEntry m;
       m.set_properties("p");
       m.add_vector(0.0f);
       m.add_labels("L");
       return enc(m);
     },
     "12 01 70 1a 04 00 00 00 00 22 01 4c"},
    {"GraphQueryEdgesBatchRequest.max_degree is field 9",
     [] {
       v1::GraphQueryEdgesBatchRequest m;
       m.set_max_degree(1);
       return enc(m);
     },
     "48 01"},
    {"GraphQueryValue.kind negative is sign-extended",
     [] {
       v1::GraphQueryValue m;
       m.set_kind(-1);
       return enc(m);
     },
     "08 ff ff ff ff ff ff ff ff ff 01"},
    {"GraphAnalyticsWriteScoresRequest keeps an all-zero score",
     [] {
       v1::GraphAnalyticsWriteScoresRequest m;
       m.add_scores();
       return enc(m);
     },
     "1a 00"},
    {"TextGraphSearchRequest.fact_k is field 10",
     [] {
       v1::TextGraphSearchRequest m;
       m.set_fact_k(1);
       return enc(m);
     },
     "50 01"},
    {"EmbedResponse keeps an empty vector",
     [] {
       v1::EmbedResponse m;
       m.add_embeddings();
       m.set_dim(3);
       return enc(m);
     },
     "0a 00 10 03"},

    // Agent messages and records.
    {"AgentMemoryIngestRequest.embedding_id present at 0",
     [] {
       v1::AgentMemoryIngestRequest m;
       m.set_embedding_id(0);
       return enc(m);
     },
     "18 00"},
    {"AgentCascadeExpireRequest.dependents_only is field 10",
     [] {
       v1::AgentCascadeExpireRequest m;
       m.set_dependents_only(true);
       m.set_max_nodes(1);
       return enc(m);
     },
     "38 01 50 01"},
    {"AgentSupersedeFactRequest numbers 1 to 9",
     [] {
       v1::AgentSupersedeFactRequest m;
       m.set_follow_informs(true);
       m.set_max_depth(1);
       m.set_max_nodes(1);
       return enc(m);
     },
     "38 01 40 01 48 01"},
    {"TeamDiffLocalRequest jumps from 7 to 10",
     [] {
       v1::TeamDiffLocalRequest m;
       m.set_mode(1);
       m.set_tx_from_index(2);
       m.set_tx_to_index(3);
       return enc(m);
     },
     "50 01 58 02 60 03"},
    {"AgentPrewriteRequest value 7, delete 8, read_only 9",
     [] {
       v1::AgentPrewriteRequest m;
       m.set_value("v");
       m.set_delete_(true);
       m.set_read_only(true);
       return enc(m);
     },
     "3a 01 76 40 01 48 01"},
    {"AgentTxnCommitRequest read set first",
     [] {
       v1::AgentTxnCommitRequest m;
       m.add_read_set();
       return enc(m);
     },
     "0a 00"},
    {"AgentStateConditionalWriteRequest read_set 5, condition_seq 6",
     [] {
       v1::AgentStateConditionalWriteRequest m;
       m.add_read_set();
       m.set_condition_seq(1);
       m.mutable_role_gate();
       return enc(m);
     },
     "2a 00 30 01 42 00"},
    {"AgentSemanticCheckpointProto has_belief_raft_index with index 0",
     [] {
       v1::AgentSemanticCheckpointProto m;
       m.set_has_belief_raft_index(true);
       return enc(m);
     },
     "30 01"},
    {"KnowledgeChangeProto present empty before",
     [] {
       v1::KnowledgeChangeProto m;
       m.mutable_before();
       return enc(m);
     },
     "12 00"},
    {"AgentStepEventProto.attempt above 2^31 is a 5-byte varint",
     [] {
       v1::AgentStepEventProto m;
       m.set_attempt(2147483648u);
       return enc(m);
     },
     "18 80 80 80 80 08"},

    // Committed feed.
    {"CommittedFeedItem.delivered_offset 0 is written",
     [] {
       v1::CommittedFeedItem m;
       m.set_delivered_offset(0);
       return enc(m);
     },
     "10 00"},
    {"CommittedFeedItem empty change is written",
     [] {
       v1::CommittedFeedItem m;
       m.mutable_change();
       return enc(m);
     },
     "0a 00"},

    // Replies of this side.
    {"GetClusterClockResponse stopped clock is empty",
     [] { return enc(v1::GetClusterClockResponse{}); },
     ""},
    {"GetClusterClockResponse starts at field 2",
     [] {
       v1::GetClusterClockResponse m;
       m.set_physical_ms(1);
       m.set_logical(2);
       m.set_hlc((1u << 16) | 2u);
       m.set_available(true);
       return enc(m);
     },
     "10 01 18 02 20 82 80 04 28 01"},
};

TEST(PublicGolden, Encodings) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(hex(g.encode()), g.want);
  }
}

TEST(PublicGolden, DecodePitfalls) {
  {  // The later oneof member wins.
    v1::TripleObject m;
    ASSERT_TRUE(m.ParseFromString(std::string("\x0a\x01r\x12\x01l", 6)));
    EXPECT_EQ(m.value_case(), v1::TripleObject::kLiteral);
    ASSERT_TRUE(m.ParseFromString(std::string("\x18\x05", 2)));
    EXPECT_EQ(m.value_case(), v1::TripleObject::VALUE_NOT_SET);
  }
  {  // Field 2 then field 1: a change; field 1 then field 2: delivered_offset.
    v1::CommittedFeedItem m;
    ASSERT_TRUE(m.ParseFromString(std::string("\x10\x00\x0a\x00", 4)));
    EXPECT_EQ(m.item_case(), v1::CommittedFeedItem::kChange);
    ASSERT_TRUE(m.ParseFromString(std::string("\x0a\x00\x10\x07", 4)));
    EXPECT_EQ(m.item_case(), v1::CommittedFeedItem::kDeliveredOffset);
    EXPECT_EQ(m.delivered_offset(), 7u);
  }
  {  // Unused numbers are skipped like unknown fields.
    v1::GetClusterClockResponse clock;
    ASSERT_TRUE(clock.ParseFromString(std::string("\x08\x05\x28\x01", 4)));
    EXPECT_TRUE(clock.available());
    v1::TextGraphSearchRequest search;
    ASSERT_TRUE(search.ParseFromString(std::string("\x38\x01\x40\x01\x48\x01\x18\x02", 8)));
    EXPECT_EQ(search.k(), 2u);
  }
  {  // embedding_id keeps presence.
    v1::AgentMemoryIngestRequest m;
    ASSERT_TRUE(m.ParseFromString(std::string("\x18\x00", 2)));
    EXPECT_TRUE(m.has_embedding_id());
    ASSERT_TRUE(m.ParseFromString(std::string()));
    EXPECT_FALSE(m.has_embedding_id());
  }
  {  // A packed float run and single floats mix.
    v1::AgentAddStepRequest m;
    ASSERT_TRUE(m.ParseFromString(std::string("\x32\x04\x00\x00\x80\x3f\x35\x00\x00\x00\x40", 11)));
    ASSERT_EQ(m.embedding_size(), 2);
    EXPECT_EQ(m.embedding(1), 2.0f);
    // A packed run whose length is not a multiple of 4 fails.
    EXPECT_FALSE(m.ParseFromString(std::string("\x32\x03\x00\x00\x80", 5)));
  }
  {  // A string field that is not UTF-8 fails the message; bytes fields take anything.
    v1::AgentClaimRequest m;
    EXPECT_FALSE(m.ParseFromString(std::string("\x12\x01\xff", 3)));
    EXPECT_TRUE(m.ParseFromString(std::string("\x0a\x01\xff", 3)));
  }
}

TEST(PublicGolden, MapHelpersReadLastWins) {
  v1::SparseDocProto doc;
  ASSERT_TRUE(doc.ParseFromString(
      // {"t": 1.0}, {"t": 2.0}, {"" : 0}
      std::string("\x12\x08\x0a\x01t\x15\x00\x00\x80\x3f"
                  "\x12\x08\x0a\x01t\x15\x00\x00\x00\x40"
                  "\x12\x00",
                  22)));
  auto weights = read_map<std::unordered_map<std::string, float>>(doc.weights());
  EXPECT_EQ(weights, (std::unordered_map<std::string, float>{{"t", 2.0f}, {"", 0.0f}}));

  v1::VectorPutRequest put;
  write_map(std::map<std::string, v1::VectorFilterValue>{}, put.mutable_attributes());
  v1::VectorFilterValue s;
  s.set_string_value("x");
  std::map<std::string, v1::VectorFilterValue> attrs{{"k", s}, {"e", {}}};
  write_map(attrs, put.mutable_attributes());
  v1::VectorPutRequest back;
  ASSERT_TRUE(back.ParseFromString(enc(put)));
  auto read = read_map<std::map<std::string, v1::VectorFilterValue>>(back.attributes());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read["k"].string_value(), "x");
  EXPECT_EQ(read["e"].value_case(), v1::VectorFilterValue::VALUE_NOT_SET);
}

}  // namespace
}  // namespace corvane::schema

// Wire bytes of the reply and internal messages where a wrong field number, type or name would
// still compile but break peers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "corvane/v1/agent_run_replies.pb.h"
#include "corvane/v1/agent_state_replies.pb.h"
#include "corvane/v1/agent_txn_replies.pb.h"
#include "corvane/v1/empty_replies.pb.h"
#include "corvane/v1/graph_replies.pb.h"
#include "corvane/v1/kv_replies.pb.h"
#include "corvane/v1/metadata.pb.h"
#include "corvane/v1/node.pb.h"
#include "corvane/v1/raft.pb.h"
#include "corvane/v1/records.pb.h"
#include "corvane/v1/search_replies.pb.h"
#include "corvane/v1/shard_map.pb.h"

namespace corvane::v1 {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    ++i;
  }
  return out;
}

struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* bytes;  // hex, blank-separated
};

template <typename M>
std::function<std::unique_ptr<google::protobuf::Message>()> msg(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

const GoldenCase kCases[] = {
    // key-value replies
    {"GetResponse found=1 value=2", msg<GetResponse>([](auto& m) { m.set_found(true); m.set_value("x"); }),
     "08 01 12 01 78"},
    {"GetResponse empty value keeps only found", msg<GetResponse>([](auto& m) { m.set_found(true); }), "08 01"},
    {"CheckpointResponse floors_released is 2",
     msg<CheckpointResponse>([](auto& m) { m.set_floors_released(1); m.set_backup_bytes(2); }), "10 01 40 02"},
    {"CommittedFeedItem delivered_offset 0 is written",
     msg<CommittedFeedItem>([](auto& m) { m.set_delivered_offset(0); }), "10 00"},
    // shard map
    {"ShardInfoProto packed replicas and int32 status",
     msg<ShardInfoProto>([](auto& m) {
       m.set_shard_id(1);
       m.add_replicas(1);
       m.add_replicas(300);
       m.set_status(1);
     }),
     "08 01 32 03 01 ac 02 38 01"},
    // search replies
    {"VectorGetResponse found=1 vector=2",
     msg<VectorGetResponse>([](auto& m) { m.set_found(true); m.add_vector(1.0f); }), "08 01 12 04 00 00 80 3f"},
    {"SparseDocInput doc_len=2 term_tfs=3",
     msg<SparseDocInput>([](auto& m) {
       m.set_id(1);
       m.set_doc_len(2);
       m.add_term_tfs()->set_term("a");
     }),
     "08 01 10 02 1a 03 0a 01 61"},
    {"CreateGraphIndexResponse vec_cf=2 sq_cf=3",
     msg<CreateGraphIndexResponse>([](auto& m) { m.set_vec_cf(1); m.set_sq_cf(2); }), "10 01 18 02"},
    // agent state replies
    {"AgentStateEdgesResponse edges=1",
     msg<AgentStateEdgesResponse>([](auto& m) { m.add_edges(); }), "0a 00"},
    {"TeamDiffLocalResponse fields 10-13",
     msg<TeamDiffLocalResponse>([](auto& m) {
       m.set_served_by(1);
       m.set_partial(true);
       m.set_earliest_offset(2);
       m.add_missing_agents("a");
     }),
     "50 01 58 01 60 02 6a 01 61"},
    {"AgentStateAuthorBelief present empty edge",
     msg<AgentStateAuthorBelief>([](auto& m) { m.mutable_edge(); }), "1a 00"},
    // agent run replies
    {"AgentResumeSemanticResponse numbering",
     msg<AgentResumeSemanticResponse>([](auto& m) {
       m.set_resume_seq(1);
       m.set_consumer_offset_ahead(true);
       m.set_effective_offset(2);
     }),
     "10 01 30 01 38 02"},
    {"AgentResumeFromStepResponse numbering",
     msg<AgentResumeFromStepResponse>([](auto& m) {
       m.set_resume_seq(1);
       m.set_consumer_offset_ahead(true);
       m.set_effective_offset(2);
     }),
     "08 01 18 01 20 02"},
    {"AgentBeliefQueryResponse edges=1 step_jsons=2",
     msg<AgentBeliefQueryResponse>([](auto& m) { m.add_edges(); m.add_step_jsons("{}"); }),
     "0a 00 12 02 7b 7d"},
    {"AgentLocalTraverseResponse step_jsons=1 edges=2",
     msg<AgentLocalTraverseResponse>([](auto& m) { m.add_edges(); m.add_step_jsons("{}"); }),
     "0a 02 7b 7d 12 00"},
    {"AgentWriteEventProto only op", msg<AgentWriteEventProto>([](auto& m) { m.set_op("put"); }),
     "1a 03 70 75 74"},
    // agent transaction replies
    {"AgentResolveLockResponse outcome 2", msg<AgentResolveLockResponse>([](auto& m) { m.set_outcome(2); }),
     "08 02"},
    {"DecidedPrimary negative state is sign-extended",
     msg<DecidedPrimary>([](auto& m) { m.set_state(-1); }), "10 ff ff ff ff ff ff ff ff ff 01"},
    {"AgentTxnCommitResponse uint32 conflict_cf is not sign-extended",
     msg<AgentTxnCommitResponse>([](auto& m) { m.set_conflict_cf(0x80000000u); }), "18 80 80 80 80 08"},
    // raft
    {"RaftEntry uint32 entry_type", msg<RaftEntry>([](auto& m) { m.set_entry_type(0xffffffffu); }),
     "20 ff ff ff ff 0f"},
    {"AppendEntriesRequest entries one per key",
     msg<AppendEntriesRequest>([](auto& m) {
       m.set_term(1);
       m.add_entries()->set_index(2);
       m.add_entries();
       m.set_shard_id(3);
     }),
     "08 01 2a 02 10 02 2a 00 38 03"},
    {"ShardStateDigestResponse last_applied all ones",
     msg<ShardStateDigestResponse>([](auto& m) { m.set_last_applied(std::numeric_limits<uint64_t>::max()); }),
     "20 ff ff ff ff ff ff ff ff ff 01"},
    {"InstallSnapshotChunk format and eof",
     msg<InstallSnapshotChunk>([](auto& m) { m.set_payload_format(7); m.set_eof(true); }), "38 07 40 01"},
    // metadata
    {"ShardEventProto seq=2 snapshot=3",
     msg<ShardEventProto>([](auto& m) { m.set_op_json("{}"); m.set_seq(5); m.set_snapshot(true); }),
     "0a 02 7b 7d 10 05 18 01"},
    {"GetShardForKeyResponse shard=2", msg<GetShardForKeyResponse>([](auto& m) {
       m.set_found(true);
       m.mutable_shard()->set_shard_id(4);
     }),
     "08 01 12 02 08 04"},
    {"CfInfoProto uint32 fields", msg<CfInfoProto>([](auto& m) { m.set_cf_id(0x80000000u); m.set_cf_type(3); }),
     "10 80 80 80 80 08 18 03"},
    {"TrainVectorIndexResponse is empty", msg<TrainVectorIndexResponse>([](auto&) {}), ""},
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EncodesExactlyAndDecodesBack) {
  const GoldenCase& c = GetParam();
  auto m = c.make();
  std::string wire;
  ASSERT_TRUE(m->SerializeToString(&wire));
  EXPECT_EQ(hex(wire), c.bytes);

  std::unique_ptr<google::protobuf::Message> back(m->New());
  ASSERT_TRUE(back->ParseFromString(unhex(c.bytes)));
  std::string again;
  ASSERT_TRUE(back->SerializeToString(&again));
  EXPECT_EQ(hex(again), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Replies, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Bytes fields that carry JSON or payloads are taken as they are; string fields must be UTF-8.
TEST(Golden, BytesFieldsAcceptNonUtf8StringFieldsDoNot) {
  const std::string bad = "\xff\xfe";
  ProposeMetadataOpRequest propose;
  ASSERT_TRUE(propose.ParseFromString(unhex("0a 02 ff fe")));
  EXPECT_EQ(propose.op_json(), bad);

  ShardEventProto event;
  ASSERT_TRUE(event.ParseFromString(unhex("0a 02 ff fe 10 01")));
  EXPECT_EQ(event.op_json(), bad);
  EXPECT_EQ(event.seq(), 1u);

  AgentStateTeamReadResponse team;
  ASSERT_TRUE(team.ParseFromString(unhex("0a 02 ff fe")));
  EXPECT_EQ(team.step_jsons(0), bad);

  AgentProvenanceRecordProto record;
  ASSERT_TRUE(record.ParseFromString(unhex("6a 02 ff fe")));  // record_json = 13
  EXPECT_EQ(record.record_json(), bad);

  RegisterNodeResponse reg;
  EXPECT_FALSE(reg.ParseFromString(unhex("12 02 ff fe")));  // error is a string
  AgentLeaseResponse lease;
  EXPECT_FALSE(lease.ParseFromString(unhex("12 02 ff fe")));  // holder is a string
}

TEST(Golden, TeamDiffLocalResponseReservesFiveToNine) {
  const auto* d = TeamDiffLocalResponse::descriptor();
  for (int n = 5; n <= 9; ++n) {
    EXPECT_TRUE(d->IsReservedNumber(n)) << n;
    EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << n;
  }
  // A peer that sends one of them is read past, not refused.
  TeamDiffLocalResponse m;
  ASSERT_TRUE(m.ParseFromString(unhex("28 01 4a 01 61 50 07")));
  EXPECT_EQ(m.served_by(), 7u);
}

TEST(Golden, EmptyRepliesSkipWhateverTheyAreSent) {
  PutResponse put;
  std::string wire;
  ASSERT_TRUE(put.SerializeToString(&wire));
  EXPECT_TRUE(wire.empty());
  EXPECT_TRUE(put.ParseFromString(""));
  // A peer whose definition has fields: varint, length-delimited and fixed32 are all skipped.
  EXPECT_TRUE(put.ParseFromString(unhex("08 01 12 01 78 1d 00 00 80 3f")));
  put.DiscardUnknownFields();
  EXPECT_EQ(put.ByteSizeLong(), 0u);
  EXPECT_FALSE(put.ParseFromString(unhex("00")));  // field number 0
  EXPECT_FALSE(put.ParseFromString(unhex("07")));  // wire type 7
}

TEST(Golden, CommittedFeedItemLastMemberWins) {
  CommittedFeedItem item;
  ASSERT_TRUE(item.ParseFromString(unhex("10 05 0a 00")));
  EXPECT_EQ(item.item_case(), CommittedFeedItem::kChange);
  ASSERT_TRUE(item.ParseFromString(unhex("0a 00 10 05")));
  EXPECT_EQ(item.item_case(), CommittedFeedItem::kDeliveredOffset);
  EXPECT_EQ(item.delivered_offset(), 5u);
}

}  // namespace
}  // namespace corvane::v1

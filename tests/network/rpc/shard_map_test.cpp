#include "network/rpc/shard_map.h"

#include <gtest/gtest.h>

namespace corvane::rpc {
namespace {

metadata::Bytes bytes(std::string_view s) { return metadata::Bytes(s.begin(), s.end()); }

TEST(ShardMapTest, LearnersAreDroppedAndTheRestRoundTrips) {
  metadata::ShardInfo info;
  info.id = 7;
  info.cf = "default";
  info.start_key = bytes("a");
  info.end_key = bytes("m");
  info.leader_node = 3;
  info.replicas = {3, 1, 2};
  info.learners = {9};
  info.status = metadata::ShardStatus::Migrating;
  info.epoch = 12;

  const auto proto = shard_info_to_proto(info);
  EXPECT_EQ(proto.shard_id(), 7u);
  EXPECT_EQ(proto.status(), 3);
  ASSERT_EQ(proto.replicas_size(), 3);
  EXPECT_EQ(proto.replicas(0), 3u);

  corvane::v1::ShardInfoProto decoded;
  ASSERT_TRUE(decoded.ParseFromString(proto.SerializeAsString()));
  auto back = shard_info_from_proto(decoded);
  ASSERT_TRUE(back.ok()) << back.status();
  auto want = info;
  want.learners.clear();
  EXPECT_EQ(*back, want);
}

TEST(ShardMapTest, DefaultsAreLeftOutOnTheWire) {
  metadata::ShardInfo info;
  info.id = 1;
  info.cf = "c";
  info.end_key = bytes("z");  // open below
  const std::string wire = shard_info_to_proto(info).SerializeAsString();
  // shard_id, cf and end_key only; replicas, when present, are one packed run under key 0x32.
  EXPECT_EQ(wire, std::string("\x08\x01\x12\x01" "c" "\x22\x01z", 8));
  info.replicas = {1, 2};
  const std::string packed = shard_info_to_proto(info).SerializeAsString();
  EXPECT_NE(packed.find(std::string("\x32\x02\x01\x02", 4)), std::string::npos);
  EXPECT_TRUE(shard_info_to_proto(metadata::ShardInfo{}).SerializeAsString().empty());
}

TEST(ShardMapTest, UnknownFieldsAreSkippedAndUnknownStatusIsRefused) {
  // field 9 (varint) is not part of the record.
  const std::string wire("\x08\x05\x48\x01\x38\x02", 6);
  corvane::v1::ShardInfoProto proto;
  ASSERT_TRUE(proto.ParseFromString(wire));
  auto info = shard_info_from_proto(proto);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->id, 5u);
  EXPECT_EQ(info->status, metadata::ShardStatus::Merging);

  proto.set_status(5);
  auto bad = shard_info_from_proto(proto);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(bad.status().message(), "unknown shard status 5");
}

}  // namespace
}  // namespace corvane::rpc

#include "network/rpc/shard_map.h"

#include <fmt/format.h>

namespace corvane::rpc {

corvane::v1::ShardInfoProto shard_info_to_proto(const metadata::ShardInfo& info) {
  corvane::v1::ShardInfoProto out;
  out.set_shard_id(info.id);
  out.set_cf(info.cf);
  out.set_start_key(info.start_key.data(), info.start_key.size());
  out.set_end_key(info.end_key.data(), info.end_key.size());
  out.set_leader_node(info.leader_node);
  out.mutable_replicas()->Add(info.replicas.begin(), info.replicas.end());
  out.set_status(static_cast<int32_t>(info.status));
  out.set_epoch(info.epoch);
  return out;
}

Result<metadata::ShardInfo> shard_info_from_proto(const corvane::v1::ShardInfoProto& proto) {
  const int32_t status = proto.status();
  if (status < 0 || status > static_cast<int32_t>(metadata::ShardStatus::Recovering)) {
    return absl::InvalidArgumentError(fmt::format("unknown shard status {}", status));
  }
  metadata::ShardInfo out;
  out.id = proto.shard_id();
  out.cf = proto.cf();
  out.start_key.assign(proto.start_key().begin(), proto.start_key().end());
  out.end_key.assign(proto.end_key().begin(), proto.end_key().end());
  out.leader_node = proto.leader_node();
  out.replicas.assign(proto.replicas().begin(), proto.replicas().end());
  out.status = static_cast<metadata::ShardStatus>(status);
  out.epoch = proto.epoch();
  return out;
}

}  // namespace corvane::rpc

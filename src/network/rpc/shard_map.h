#pragma once
// Wire form of the shard map records (GetShards, GetShardForKey).
#include "corvane/v1/shard_map.pb.h"
#include "metadata/types.h"
#include "util/status.h"

namespace corvane::rpc {

// `id` becomes `shard_id`, `status` its position in ShardStatus; `learners` has no wire field
// and is dropped.
corvane::v1::ShardInfoProto shard_info_to_proto(const metadata::ShardInfo& info);

// The reverse: no learners. A `status` outside 0..4 has no ShardStatus and is refused with
// INVALID_ARGUMENT "unknown shard status {}".
Result<metadata::ShardInfo> shard_info_from_proto(const corvane::v1::ShardInfoProto& proto);

}  // namespace corvane::rpc

#pragma once
// Message size limits of the gRPC services and their failure texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/status.h"

namespace corvane::rpc {

inline constexpr std::size_t kDefaultMaxMessageSize = 64u * 1024 * 1024;  // 67108864
// What a service added without limits of its own receives at most (gRPC's default).
inline constexpr std::size_t kGrpcDefaultReceiveLimit = 4u * 1024 * 1024;  // 4194304

// Limits of one service; nullopt means unlimited.
struct MessageLimits {
  std::optional<std::size_t> max_decode;
  std::optional<std::size_t> max_encode;
};

// Parses a CORVANE_GRPC_MAX_MESSAGE_SIZE value: trimmed, an optional '+', decimal digits only.
// Unset, empty, 0, negative, not a number or carrying a unit all give the 64 MiB default.
std::size_t parse_max_message_size(std::optional<std::string_view> text);

// The process-wide limit, read from CORVANE_GRPC_MAX_MESSAGE_SIZE once.
std::size_t grpc_max_message_size();

// Limits of Corvane, RaftService and MetadataRaftService: both ways at grpc_max_message_size().
MessageLimits data_service_limits();
// Limits of Tollwen: gRPC's defaults, 4 MiB received and nothing on sent messages.
MessageLimits tollwen_limits();

// The largest snapshot a node takes in: CORVANE_SHARD_SNAPSHOT_MAX_BYTES, read once; unset,
// malformed or 0 gives 2147483648.
inline constexpr std::uint64_t kDefaultShardSnapshotMaxBytes = 2147483648ULL;
std::uint64_t shard_snapshot_max_bytes();
// The cap on the bytes of all items of one InstallSnapshotStream call together (the service's
// client-stream total, OUT_OF_RANGE beyond it): a little above `snapshot_max_bytes`, whose
// exact check on the collected data is the stream handler's.
std::size_t snapshot_stream_total_limit(std::uint64_t snapshot_max_bytes);

// OUT_OF_RANGE "Error, decoded message length too large: found {} bytes, the limit is: {} bytes".
Status decoded_too_large(std::size_t found, std::size_t limit);
// OUT_OF_RANGE "Error, encoded message length too large: found {} bytes, the limit is: {} bytes".
Status encoded_too_large(std::size_t found, std::size_t limit);

}  // namespace corvane::rpc

#include "network/rpc/message_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "util/env.h"

namespace corvane::rpc {

std::size_t parse_max_message_size(std::optional<std::string_view> text) {
  if (!text) return kDefaultMaxMessageSize;
  // This variable is trimmed of ASCII white space only (other settings trim Unicode spaces).
  absl::string_view trimmed = absl::StripAsciiWhitespace(absl::string_view(text->data(), text->size()));
  std::optional<std::uint64_t> value = util::parse_u64(std::string_view(trimmed.data(), trimmed.size()));
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) return kDefaultMaxMessageSize;
  return static_cast<std::size_t>(*value);
}

std::size_t grpc_max_message_size() {
  static const std::size_t value = [] {
    const char* env = std::getenv("CORVANE_GRPC_MAX_MESSAGE_SIZE");
    return parse_max_message_size(env ? std::optional<std::string_view>(env) : std::nullopt);
  }();
  return value;
}

MessageLimits data_service_limits() {
  std::size_t n = grpc_max_message_size();
  return MessageLimits{n, n};
}

std::size_t snapshot_stream_total_limit(std::uint64_t snapshot_max_bytes) {
  // Each item repeats the snapshot's identity (a few dozen bytes) beside its slice of data, so
  // the cap sits an eighth above the data cap: a sender that stays within the data cap meets
  // the handler's own answer first, and no stream makes the node read without bound.
  const std::uint64_t slack = snapshot_max_bytes / 8 + 1024 * 1024;
  const std::uint64_t cap =
      snapshot_max_bytes > std::numeric_limits<std::uint64_t>::max() - slack ? std::numeric_limits<std::uint64_t>::max()
                                                                             : snapshot_max_bytes + slack;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

std::uint64_t shard_snapshot_max_bytes() {
  static const std::uint64_t value = util::env_u64("CORVANE_SHARD_SNAPSHOT_MAX_BYTES", kDefaultShardSnapshotMaxBytes);
  return value;
}

MessageLimits tollwen_limits() { return MessageLimits{kGrpcDefaultReceiveLimit, std::nullopt}; }

Status decoded_too_large(std::size_t found, std::size_t limit) {
  return absl::OutOfRangeError(fmt::format(
      "Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, limit));
}

Status encoded_too_large(std::size_t found, std::size_t limit) {
  return absl::OutOfRangeError(fmt::format(
      "Error, encoded message length too large: found {} bytes, the limit is: {} bytes", found, limit));
}

}  // namespace corvane::rpc

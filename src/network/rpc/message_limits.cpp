#include "network/rpc/message_limits.h"

#include <cstdlib>
#include <limits>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

namespace corvane::rpc {

std::size_t parse_max_message_size(std::optional<std::string_view> text) {
  if (!text) return kDefaultMaxMessageSize;
  absl::string_view trimmed = absl::StripAsciiWhitespace(absl::string_view(text->data(), text->size()));
  std::string_view s(trimmed.data(), trimmed.size());
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultMaxMessageSize;
  std::size_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return kDefaultMaxMessageSize;
    std::size_t digit = static_cast<std::size_t>(ch - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return kDefaultMaxMessageSize;
    value = value * 10 + digit;
  }
  return value == 0 ? kDefaultMaxMessageSize : value;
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

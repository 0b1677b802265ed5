#include "engine/sst/value_meta.h"

#include <chrono>

#include "util/coding.h"

namespace corvane::engine::sst {

uint64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (d.count() < 0) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos) / 1000000;
}

std::pair<uint64_t, std::string_view> split_value_meta(ValueType type, std::string_view value) {
  if ((type == ValueType::Merge || type == ValueType::PutWithTTL) && value.size() >= 8) {
    return {decode_fixed64(value.data()), value.substr(8)};
  }
  return {0, value};
}

std::optional<std::string> decode_entry_value(ValueType type, std::string_view value, uint64_t now) {
  switch (type) {
    case ValueType::Put:
      return std::string(value);
    case ValueType::PutWithTTL: {
      if (value.size() < 8) return std::nullopt;
      auto [expire_at, payload] = split_value_meta(type, value);
      if (is_expired(expire_at, now)) return std::nullopt;
      return std::string(payload);
    }
    case ValueType::Delete:
    case ValueType::Merge:
      return value.size() >= 8 ? std::string(value.substr(8)) : std::string(value);
  }
  return std::nullopt;
}

std::string seek_key(std::string_view user_key) {
  std::string k(user_key);
  k.append(8, '\0');
  return k;
}

}  // namespace corvane::engine::sst

#pragma once
// The expire_at prefix carried by Merge and PutWithTTL values, and the expiry test every reader
// applies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/mem/internal_key.h"

namespace corvane::engine::sst {

// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
uint64_t now_millis();

inline bool is_expired(uint64_t expire_at, uint64_t now) { return expire_at != 0 && now >= expire_at; }

// (expire_at, payload): Merge and PutWithTTL values of 8 bytes or more carry a little-endian
// expire_at prefix; shorter values and every other type carry none.
std::pair<uint64_t, std::string_view> split_value_meta(ValueType type, std::string_view value);

// The value a point read returns after a table lookup; nullopt when the entry reads as absent.
std::optional<std::string> decode_entry_value(ValueType type, std::string_view value, uint64_t now);

// The seek key of a user key: the user key followed by eight zero bytes.
std::string seek_key(std::string_view user_key);

}  // namespace corvane::engine::sst

#pragma once
// CRC-32C (Castagnoli), hardware accelerated through ISA-L.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::crc32c {

// CRC-32C of data, continuing from a previous value (0 to start).
uint32_t extend(uint32_t crc, const void* data, size_t n);
inline uint32_t value(const void* data, size_t n) { return extend(0, data, n); }
inline uint32_t value(std::string_view s) { return extend(0, s.data(), s.size()); }

// Masked form for CRCs stored next to the data they cover (a CRC of a string that embeds
// CRCs is then still well distributed).
constexpr uint32_t kMaskDelta = 0xa282ead8u;
inline uint32_t mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }
inline uint32_t unmask(uint32_t masked) {
  uint32_t rot = masked - kMaskDelta;
  return (rot >> 17) | (rot << 15);
}

}  // namespace corvane::crc32c

#pragma once
// Little-endian fixed-width and LEB128 varint encoding helpers shared by every on-disk and
// on-wire format of the system.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A count held in 64 bits for a 32-bit field: saturates at the largest 32-bit value instead of
// wrapping around to a small number.
constexpr uint32_t saturate_u32(uint64_t n) { return n > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(n); }

inline void put_fixed16(std::string* dst, uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  dst->append(b, 2);
}
inline void put_fixed32(std::string* dst, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 4);
}
inline void put_fixed64(std::string* dst, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  dst->append(b, 8);
}
inline void encode_fixed32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void encode_fixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint16_t decode_fixed16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t decode_fixed32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
inline uint64_t decode_fixed64(const char* p) {
  return static_cast<uint64_t>(decode_fixed32(p)) |
         (static_cast<uint64_t>(decode_fixed32(p + 4)) << 32);
}

// Big-endian 64-bit, used where byte order must sort like the number.
inline void put_big_endian64(std::string* dst, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  dst->append(b, 8);
}
inline uint64_t decode_big_endian64(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u[i];
  return v;
}

inline int varint_length(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline void put_varint64(std::string* dst, uint64_t v) {
  char b[10];
  int n = 0;
  while (v >= 0x80) {
    b[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  b[n++] = static_cast<char>(v);
  dst->append(b, n);
}
inline void put_varint32(std::string* dst, uint32_t v) { put_varint64(dst, v); }

// Reads a varint from the front of *in and advances it. Returns nullopt on a truncated or
// over-long (more than 10 bytes, or overflowing 64 bits) encoding.
inline std::optional<uint64_t> get_varint64(std::string_view* in) {
  uint64_t result = 0;
  for (size_t i = 0; i < in->size() && i < 10; ++i) {
    uint64_t byte = static_cast<unsigned char>((*in)[i]);
    if (i == 9 && byte > 1) return std::nullopt;
    result |= (byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      in->remove_prefix(i + 1);
      return result;
    }
  }
  return std::nullopt;
}
inline std::optional<uint32_t> get_varint32(std::string_view* in) {
  std::string_view copy = *in;
  auto v = get_varint64(&copy);
  if (!v || *v > 0xffffffffull) return std::nullopt;
  *in = copy;
  return static_cast<uint32_t>(*v);
}

inline void put_length_prefixed(std::string* dst, std::string_view s) {
  put_varint64(dst, s.size());
  dst->append(s.data(), s.size());
}
inline std::optional<std::string_view> get_length_prefixed(std::string_view* in) {
  std::string_view copy = *in;
  auto len = get_varint64(&copy);
  if (!len || *len > copy.size()) return std::nullopt;
  std::string_view out = copy.substr(0, *len);
  copy.remove_prefix(*len);
  *in = copy;
  return out;
}

}  // namespace corvane

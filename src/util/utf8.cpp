#include "util/utf8.h"

#include <cstring>

#include <fmt/format.h>

namespace corvane::util {
namespace {

// The sequence at s[i]: its length (> 0), 0 when the input ends inside it, or -n for an
// invalid sequence of n bytes (the bytes to skip before reading on).
int sequence_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char b = s[i];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t j) { return (s[j] & 0xc0) == 0x80; };
  int len;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) lo = 0xa0;  // overlong
    if (b == 0xed) hi = 0x9f;  // surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;  // overlong
    if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return -1;
  }
  if (i + 1 >= n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return -1;
  for (int k = 2; k < len; ++k) {
    if (i + k >= n) return 0;
    if (!cont(i + k)) return -k;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int r = sequence_at(p, static_cast<std::size_t>(end - p), 0);
    if (r <= 0) return false;
    p += r;
  }
  return true;
}

std::string Utf8Fault::describe() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> check_utf8(std::string_view text) {
  if (valid_utf8(text)) [[likely]] return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    const int r = sequence_at(s, n, i);
    if (r > 0) {
      i += static_cast<std::size_t>(r);
      continue;
    }
    Utf8Fault f;
    f.valid_up_to = i;
    if (r < 0) f.error_len = -r;
    return f;
  }
}

std::string utf8_lossy(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const int r = sequence_at(s, n, i);
    if (r > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(r)));
      i += static_cast<std::size_t>(r);
      continue;
    }
    out += "\xEF\xBF\xBD";
    if (r == 0) break;
    i += static_cast<std::size_t>(-r);
  }
  return out;
}

std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t* cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const int r = sequence_at(s, text.size(), i);
  if (r <= 0) return 0;
  std::uint32_t v = r == 1 ? s[i] : s[i] & (0x7f >> r);
  for (int k = 1; k < r; ++k) v = (v << 6) | (s[i + k] & 0x3f);
  *cp = v;
  return static_cast<std::size_t>(r);
}

}  // namespace corvane::util

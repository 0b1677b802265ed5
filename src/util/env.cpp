#include "util/env.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::util {
namespace {

bool is_unicode_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp;
    const size_t n = decode_utf8(text, begin, &cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // step back to the lead byte
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    const size_t n = decode_utf8(text, start, &cp);
    if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_truthy(std::string_view text) {
  std::string word(trim_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

uint64_t env_u64(const char* name, uint64_t default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  const auto value = parse_u64(*text);
  return value && *value != 0 ? *value : default_value;
}

uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min_value,
                         uint64_t max_value) {
  if (min_value > max_value) {
    std::fprintf(stderr, "min > max. min = %llu, max = %llu\n",
                 static_cast<unsigned long long>(min_value),
                 static_cast<unsigned long long>(max_value));
    std::abort();
  }
  uint64_t v = default_value;
  if (const auto text = env_text(name)) {
    if (const auto parsed = parse_u64(*text)) v = *parsed;
  }
  return v < min_value ? min_value : (v > max_value ? max_value : v);
}

bool env_flag(const char* name, bool default_value) {
  const auto text = env_text(name);
  return text ? is_truthy(*text) : default_value;
}

}  // namespace corvane::util

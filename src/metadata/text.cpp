#include "metadata/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvane::metadata::text {

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {
// Shortest digits and decimal exponent: value = 0.d1d2...dn * 10^point  (point = kk)
template <typename F>
void shortest(F v, std::string* digits, int* kk) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits->clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits->push_back(c);
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *kk = exp + 1;
}

std::string render(bool neg, const std::string& d, int kk, int max_int, int min_frac) {
  int len = static_cast<int>(d.size());
  std::string out = neg ? "-" : "";
  int k = kk - len;
  if (0 <= k && kk <= max_int) {
    out += d;
    out.append(k, '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int) {
    out += d.substr(0, kk);
    out += ".";
    out += d.substr(kk);
  } else if (min_frac < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += d;
  } else if (len == 1) {
    out += d;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += d.substr(0, 1);
    out += ".";
    out += d.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}
}  // namespace

std::string float_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (a == 0) return neg ? "-0.0" : "0.0";
  std::string d;
  int kk;
  shortest(a, &d, &kk);
  int len = static_cast<int>(d.size());
  std::string out = neg ? "-" : "";
  if (kk >= len) {
    out += d;
    out.append(kk - len, '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.substr(0, kk) + "." + d.substr(kk);
  } else {
    out += "0.";
    out.append(-kk, '0');
    out += d;
  }
  return out;
}

std::string float_json(double v) {
  if (!std::isfinite(v)) return float_plain(v);
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (a == 0) return neg ? "-0.0" : "0.0";
  std::string d;
  int kk;
  shortest(a, &d, &kk);
  return render(neg, d, kk, 16, -5);
}

std::string float_json32(float v) {
  bool neg = std::signbit(v);
  float a = std::fabs(v);
  if (a == 0) return neg ? "-0.0" : "0.0";
  std::string d;
  int kk;
  shortest(a, &d, &kk);
  return render(neg, d, kk, 13, -6);
}

std::string uuid_to_string(const Uuid& u) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[u[i] >> 4]);
    out.push_back(hex[u[i] & 15]);
  }
  return out;
}

namespace {
int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_simple(std::string_view s, Uuid* out) {
  if (s.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int h = hexval(s[2 * i]), l = hexval(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    (*out)[i] = static_cast<uint8_t>(h * 16 + l);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid* out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string plain;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) plain.push_back(s[i]);
  return parse_simple(plain, out);
}

std::string char_text(std::string_view s, size_t idx, size_t* width) {
  // The character starting at idx (one UTF-8 sequence).
  unsigned char c = s[idx];
  size_t w = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (idx + w > s.size()) w = s.size() - idx;
  *width = w;
  return std::string(s.substr(idx, w));
}
}  // namespace

bool uuid_parse(std::string_view in, Uuid* out, std::string* reason) {
  bool ok = false;
  if (in.size() == 32) {
    ok = parse_simple(in, out);
  } else if (in.size() == 36) {
    ok = parse_hyphenated(in, out);
  } else if (in.size() == 38 && in.front() == '{' && in.back() == '}') {
    ok = parse_hyphenated(in.substr(1, 36), out);
  } else if (in.size() == 45 && in.substr(0, 9) == "urn:uuid:") {
    ok = parse_hyphenated(in.substr(9), out);
  }
  if (ok) return true;
  // Work out the reason the way the common UUID parser reports it.
  std::string_view body = in;
  size_t offset = 0;
  bool simple = true;
  if (in.size() >= 2 && in.front() == '{' && in.back() == '}') {
    body = in.substr(1, in.size() - 2);
    offset = 1;
    simple = false;
  } else if (in.substr(0, 9) == "urn:uuid:") {
    body = in.substr(9);
    offset = 9;
    simple = false;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    unsigned char c = body[i];
    size_t w = 1;
    if (c >= 0x80) {
      std::string ch = char_text(body, i, &w);
      *reason = fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}", ch,
          i + offset + 1);
      return false;
    }
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hexval(c) < 0) {
      *reason = fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(c), i + offset + 1);
      return false;
    }
    i += w;
  }
  if (hyphens == 0 && simple) {
    *reason = fmt::format("invalid length: expected length 32 for simple format, found {}", in.size());
    return false;
  }
  if (hyphens != 4) {
    *reason = fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
    return false;
  }
  static const size_t starts[5] = {0, 9, 14, 19, 24};
  static const size_t expected[5] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 4; ++g) {
    if (bounds[g] != starts[g + 1] - 1) {
      *reason = fmt::format("invalid group length in group {}: expected {}, found {}", g, expected[g],
                            bounds[g] - starts[g]);
      return false;
    }
  }
  *reason = fmt::format("invalid group length in group {}: expected {}, found {}", 4, expected[4],
                        body.size() - starts[4]);
  return false;
}

}  // namespace corvane::metadata::text

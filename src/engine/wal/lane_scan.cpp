#include "engine/wal/lane_scan.h"

#include <system_error>

#include "engine/common/db_error.h"
#include "fmt/format.h"

namespace corvane::engine {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_lane_dir_name(std::string_view name) {
  constexpr std::string_view kPrefix = "lane-";
  if (!valid_utf8(name) || name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<uint64_t>> stale_lane_numbers(const std::filesystem::path& base, uint64_t lane_count) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return DbError::io(ec, fmt::format("list {}", base.string())).to_status();
  std::vector<uint64_t> out;
  out.reserve(4);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(it->path(), dir_ec) || dir_ec) continue;
    auto n = parse_lane_dir_name(it->path().filename().native());
    if (n && *n >= lane_count) out.push_back(*n);
  }
  return out;
}

}  // namespace corvane::engine

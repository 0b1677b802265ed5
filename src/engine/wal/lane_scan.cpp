#include "engine/wal/lane_scan.h"

#include <system_error>

#include "engine/common/db_error.h"
#include "fmt/format.h"
#include "util/env.h"

namespace corvane::engine {

std::optional<uint64_t> parse_lane_dir_name(std::string_view name) {
  constexpr std::string_view kPrefix = "lane-";
  if (!util::valid_utf8(name) || name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return util::parse_u64(name.substr(kPrefix.size()));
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

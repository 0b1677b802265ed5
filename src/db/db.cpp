#include "db/db.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::db {

void VecDbIterator::seek(std::string_view target) {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), target,
                             [](const auto& p, std::string_view t) { return std::string_view(p.first) < t; });
  pos_ = it == pairs_.end() ? -1 : static_cast<int64_t>(it - pairs_.begin());
}

DbStatus Db::compact_range(uint32_t cf, int level, std::optional<std::string_view> begin,
                           std::optional<std::string_view> end) {
  return DbError::invalid_argument(
      fmt::format("manual compact_range is not implemented for cf={} level={} begin_len={} end_len={}", cf, level,
                  begin ? begin->size() : 0, end ? end->size() : 0));
}

}  // namespace corvane::db

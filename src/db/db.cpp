#include "db/db.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::db {

DbStatus Db::compact_range(uint32_t cf, int level, std::optional<std::string_view> begin,
                           std::optional<std::string_view> end) {
  return DbError::invalid_argument(
      fmt::format("manual compact_range is not implemented for cf={} level={} begin_len={} end_len={}", cf, level,
                  begin ? begin->size() : 0, end ? end->size() : 0));
}

}  // namespace corvane::db

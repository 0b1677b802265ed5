#pragma once
// Finds the lane directories ("lane-" and a decimal number) of the shared Raft WAL that lie at
// or above the configured lane count: lanes left behind by a restart with fewer lanes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::engine {

// The lane number of a directory name: "lane-", then an optional '+' and decimal digits that
// fit in 64 bits. Names are parsed, so lane-7, lane-07 and lane-+7 all give 7.
std::optional<uint64_t> parse_lane_dir_name(std::string_view name);

// Lane numbers of the directories in base at or above lane_count, in listing order. Entries
// that cannot be read, non-directories and foreign names are passed over; an error only when
// base cannot be listed at all.
Result<std::vector<uint64_t>> stale_lane_numbers(const std::filesystem::path& base, uint64_t lane_count);

}  // namespace corvane::engine

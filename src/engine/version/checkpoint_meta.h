#pragma once
// The record "CHECKPOINT_META.json" that describes one checkpoint directory, and its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/db_error.h"
#include "util/status.h"

namespace corvane::engine::version {

using uint128 = unsigned __int128;

inline constexpr char kCheckpointMetaFileName[] = "CHECKPOINT_META.json";
inline constexpr uint32_t kCheckpointFormatVersion = 1;

enum class CheckpointKind : uint8_t { Full, Incremental };
enum class CheckpointFileExt : uint8_t { Sst, Gsst };
enum class CheckpointFileSource : uint8_t { Self, Parent };

std::string_view to_string(CheckpointKind k);
std::string_view to_string(CheckpointFileExt e);
std::string_view to_string(CheckpointFileSource s);

struct CheckpointFileEntry {
  uint64_t file_number = 0;
  CheckpointFileExt ext = CheckpointFileExt::Sst;
  uint64_t size = 0;
  CheckpointFileSource from = CheckpointFileSource::Self;
  bool operator==(const CheckpointFileEntry&) const = default;
};

struct CheckpointMeta {
  uint32_t format_version = kCheckpointFormatVersion;
  CheckpointKind kind = CheckpointKind::Full;
  uint128 created_unix_ms = 0;
  std::optional<std::string> parent_checkpoint_id;
  uint64_t last_sequence = 0;
  uint64_t next_file_number = 0;
  uint64_t min_log_number = 0;
  uint64_t wal_tail_log_number = 0;
  std::vector<CheckpointFileEntry> files;
  uint64_t cf_count = 0;
  bool operator==(const CheckpointMeta&) const = default;

  // Pretty-printed JSON, members in declaration order, no trailing line break.
  std::string to_json() const;
  // Strict reader: every member required (the parent may be absent), unknown members ignored,
  // duplicates, wrong types, out-of-range or fractional numbers and trailing characters
  // rejected. The error text names the offending field, variant or position.
  static Result<CheckpointMeta> from_json(std::string_view text);
};

// Reads <dir>/CHECKPOINT_META.json. Errors: Io when unreadable; Corruption "invalid
// CHECKPOINT_META.json: {reason}" and "unsupported checkpoint format_version {} (expected 1)".
DbResult<CheckpointMeta> load_checkpoint_meta(const std::string& dir);

std::string u128_to_string(uint128 v);

}  // namespace corvane::engine::version

#pragma once
// One change to the version set: selects, adds or drops a column family, adds and removes table
// files, and carries the database-wide counters. Each edit is the payload of one MANIFEST record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/sst/file_meta.h"

namespace corvane::engine::version {

using sst::FileMetaData;
using sst::FileType;

enum class CfType : uint8_t { System = 0, User = 1, Graph = 2 };
std::string_view cf_type_name(CfType t);

struct OpDigestCheckpoint {
  uint64_t shard_id = 0;
  uint64_t anchor = 0;
  uint64_t covers = 0;
  std::array<uint8_t, 16> digest{};
  bool operator==(const OpDigestCheckpoint&) const = default;
};

struct VersionEdit {
  uint32_t cf_id = 0;
  CfType cf_type = CfType::User;
  bool is_cf_add = false;
  bool is_cf_drop = false;
  std::optional<std::string> cf_name;
  std::optional<std::string> cf_dir;
  std::vector<std::pair<uint8_t, FileMetaData>> add_files;
  std::vector<std::pair<uint8_t, uint64_t>> del_files;
  std::optional<uint64_t> next_file_number;
  std::optional<uint64_t> last_sequence;
  std::optional<uint64_t> min_log_number;
  std::optional<uint64_t> delete_source_gen;
  // Every logged write of this column family with a sequence at or below this is in its table
  // files; log replay skips those writes.
  std::optional<uint64_t> flushed_sequence;
  std::vector<std::pair<uint64_t, uint64_t>> flush_evidence;
  std::optional<OpDigestCheckpoint> op_digest_checkpoint;

  bool has_file_changes() const { return !add_files.empty() || !del_files.empty(); }

  std::string encode() const;
  // Errors: Corruption "unexpected eof", "unknown VersionEdit tag {}", "invalid UTF-8 in string
  // field"; InvalidColumnFamily "Invalid column family type {}".
  static DbResult<VersionEdit> decode(std::string_view payload);
};

// Field tags of the encoded edit.
namespace tag {
inline constexpr uint8_t kSelectCf = 1;
inline constexpr uint8_t kAddCf = 2;
inline constexpr uint8_t kDropCf = 3;
inline constexpr uint8_t kNewFile = 4;
inline constexpr uint8_t kDeletedFile = 5;
inline constexpr uint8_t kNextFileNumber = 6;
inline constexpr uint8_t kLastSequence = 7;
inline constexpr uint8_t kMinLogNumber = 8;
inline constexpr uint8_t kFileType = 9;
inline constexpr uint8_t kCoveredRaftIndex = 10;
inline constexpr uint8_t kCfDir = 11;
inline constexpr uint8_t kDeleteSourceGen = 12;
inline constexpr uint8_t kGraphSub = 13;
inline constexpr uint8_t kFlushEvidence = 14;
inline constexpr uint8_t kOpDigestCheckpoint = 15;
inline constexpr uint8_t kFlushedSequence = 16;
}  // namespace tag

}  // namespace corvane::engine::version

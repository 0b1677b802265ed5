#pragma once
// Records of the Raft WAL. Every logical record of a segment's block log is one of these:
//
//   tag u8 | shard id u64 | body
//
//   1 hard state    term u64, vote flag u8, [voted-for u64 when the flag is non-zero]
//   2, 4, 5 entries count u32, then per entry: term u64, index u64, length u32, payload
//   3 truncate      floor index u64, floor term u64
//   6 commit index  commit index u64
//
// All integers little-endian. Tag 2 is only read; tag 5 carries runs of entries whose payload
// starts with byte 1 or 2, tag 4 every other run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/db_error.h"

namespace corvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;

inline constexpr uint8_t kTagHardState = 1;
inline constexpr uint8_t kTagEntriesLegacy = 2;
inline constexpr uint8_t kTagTruncate = 3;
inline constexpr uint8_t kTagEntries = 4;
inline constexpr uint8_t kTagEntriesKind = 5;
inline constexpr uint8_t kTagCommit = 6;

inline constexpr size_t kRecordHeader = 9;
inline constexpr size_t kTruncateRecordSize = 25;
inline constexpr size_t kCommitRecordSize = 17;
inline constexpr size_t kEntryHeader = 20;

struct HardState {
  uint64_t term = 0;
  std::optional<uint64_t> vote;
  bool operator==(const HardState&) const = default;
};

struct LogEntry {
  uint64_t term = 0;
  uint64_t index = 0;
  std::string payload;
  bool operator==(const LogEntry&) const = default;
};

// An entry whose payload lives elsewhere; what the encoder reads.
struct EntryView {
  uint64_t term = 0;
  uint64_t index = 0;
  std::string_view payload;
};

// Keeps the newer of two hard states of one shard: a lower term never replaces a higher one,
// and a record of the same term without a vote never erases a vote already known.
HardState merge_hard_state(const HardState& held, const HardState& incoming);

// Entry classes: 1 when the payload starts with byte 1 or 2, 2 when it is empty, 0 otherwise.
uint8_t entry_kind(std::string_view payload);

std::string encode_hard_state_record(uint64_t shard_id, const HardState& hs);
std::string encode_truncate_record(uint64_t shard_id, uint64_t index, uint64_t term);
std::string encode_commit_record(uint64_t shard_id, uint64_t commit_index);
std::string encode_entries_record(uint8_t tag, uint64_t shard_id, std::span<const EntryView> entries);
std::string encode_entries_record(uint8_t tag, uint64_t shard_id, std::span<const LogEntry> entries);

// Cuts entries (index order) into maximal runs of one class and encodes each run: tag 5 for
// payloads starting with 1 or 2, tag 4 for other payloads and, in runs of their own, for empty
// payloads.
std::vector<std::string> encode_entry_runs(uint64_t shard_id, std::span<const EntryView> entries);

// Decoders take the body (the record without its 9-byte header).
DbResult<HardState> decode_hard_state_record(std::string_view body);
DbResult<std::vector<LogEntry>> decode_entries_record(std::string_view body);

}  // namespace corvane::raft::wal

#pragma once
// "FLOORS": the durable home of every shard's compaction floor in a Raft WAL directory.
//
// A plain file of fixed 28-byte records: shard id u64, floor index u64, floor term u64, CRC-32C
// of the first 24 bytes (u32), all little-endian. Per shard the record with the highest floor
// index counts (the later one among equal indexes). Records are appended; the file is rewritten
// through "FLOORS.tmp" once it passes 4 MiB.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <unordered_map>

#include "engine/common/db_error.h"
#include "io/file_system.h"

namespace corvane::raft::wal {

inline constexpr size_t kFloorRecordSize = 28;
inline constexpr uint64_t kFloorCompactBytes = 4 * 1024 * 1024;
inline constexpr const char* kFloorsName = "FLOORS";
inline constexpr const char* kFloorsTmpName = "FLOORS.tmp";

struct Floor {
  uint64_t index = 0;
  uint64_t term = 0;
  bool operator==(const Floor&) const = default;
};
using FloorMap = std::unordered_map<uint64_t, Floor>;

// The logger of the Raft WAL ("corvane::raft::wal").
const std::shared_ptr<spdlog::logger>& wal_log();

// Flushes the WAL directory so that created, removed and renamed entries survive a crash.
// Failures are logged as warnings and returned; callers that depend on the entry being durable
// treat them as failures of their own step.
Status sync_wal_dir(io::FileSystem* fs, const std::string& dir);

std::string encode_floor_record(uint64_t shard_id, uint64_t index, uint64_t term);

class FloorManifest {
 public:
  // Reads "FLOORS" of `dir`; a missing file gives an empty manifest. Records with a bad checksum
  // are skipped; a trailing partial record is cut off. A file that exists but cannot be read is
  // an I/O error: starting without the floors it holds could expose released entries.
  static engine::DbResult<std::unique_ptr<FloorManifest>> load(io::FileSystem* fs, const std::string& dir);

  // Writes one record per candidate whose floor is above the held one, flushes the file and
  // merges them; returns the number written. Nothing changes in memory on failure.
  engine::DbResult<size_t> record_floors(const std::map<uint64_t, Floor>& candidates);
  // The same for one shard: true when a record was written, false when the held floor is
  // already at or above `index`.
  engine::DbResult<bool> record_floor(uint64_t shard_id, uint64_t index, uint64_t term);

  FloorMap snapshot() const;
  uint64_t floor_index(uint64_t shard_id) const;
  uint64_t size() const;
  const std::string& path() const { return floors_path_; }

 private:
  FloorManifest(io::FileSystem* fs, std::string dir);
  engine::DbStatus append_locked(const std::string& bytes, size_t records);
  void merge_locked(uint64_t shard_id, Floor f);
  void compact_locked();

  io::FileSystem* fs_;
  std::string dir_;
  std::string floors_path_;
  std::string tmp_path_;

  mutable std::mutex mu_;
  std::unique_ptr<io::File> append_file_;
  FloorMap floors_;
  uint64_t size_ = 0;
  // The file may hold bytes past `size_` (a tail that could not be cut, or a failed append):
  // they are cut and synced before the next append.
  bool tail_dirty_ = false;
  // A directory flush after creating or renaming "FLOORS" failed; retried before the next
  // append reports success.
  bool dir_dirty_ = false;
};

}  // namespace corvane::raft::wal

#pragma once
// The database write-ahead log as numbered segment files "{:06}.wal" in the WAL directory.
// Appenders load the current segment's writer without a lock; a switch starts a new segment,
// usually one created ahead of time; segments below the oldest log marker still needed by a
// memtable are deleted after a flush.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/file.h"
#include "engine/log/log_writer.h"
#include "engine/mem/atomic_shared.h"
#include "util/status.h"

namespace corvane::engine {

// Buffer of each segment's writer.
inline constexpr size_t kWalWriteBuffer = 4 * 1024 * 1024;

// "{:06}.wal": at least six digits, more when the number needs them.
std::string wal_file_name(uint64_t log_number);
// The number of a segment file name (decimal digits then ".wal"), or none.
std::optional<uint64_t> parse_wal_file_name(const std::string& name);

// Flushes the directory entries of new segment files to stable storage; a failure is returned.
Status sync_wal_dir(const std::string& dir);

class WalRotation {
 public:
  // Creates (write, create, truncate) a segment file. Replaceable for tests.
  using FileCreator = std::function<Result<std::unique_ptr<WritableFile>>(const std::string& path)>;
  static FileCreator default_file_creator();

  // Scans dir for segment files, starts segment (largest + 1, or 1) and pre-creates the one
  // after it. Only segments created from now on are managed: older files are never deleted
  // here (recovery decides about them).
  static Result<std::unique_ptr<WalRotation>> open(const std::string& dir,
                                                   FileCreator creator = default_file_creator());

  std::shared_ptr<LogWriter> current_writer() const { return current_.load(); }
  uint64_t current_log_number() const;
  // Syncs the current segment and switches to the next; returns the new log number. On failure
  // the current segment stays.
  Result<uint64_t> rotate();
  // Deletes every managed segment numbered below bound.
  void delete_obsolete(uint64_t bound);
  // Log numbers of the managed segments, ascending.
  std::vector<uint64_t> live_segments() const;
  const std::string& dir() const { return dir_; }

 private:
  WalRotation(std::string dir, FileCreator creator) : dir_(std::move(dir)), creator_(std::move(creator)) {}
  std::string path_of(uint64_t n) const;
  Result<std::shared_ptr<LogWriter>> create_segment(uint64_t n);
  void precreate(uint64_t n);

  const std::string dir_;
  const FileCreator creator_;
  AtomicSharedPtr<LogWriter> current_;
  std::atomic<uint64_t> current_number_{0};
  mutable std::mutex segments_mu_;
  std::map<uint64_t, std::shared_ptr<LogWriter>> segments_;
  std::mutex precreated_mu_;
  uint64_t precreated_number_ = 0;
  std::shared_ptr<LogWriter> precreated_;
  std::mutex rotation_mu_;
};

}  // namespace corvane::engine

#pragma once
// The file under each write-ahead-log segment of a database: a buffered POSIX file that knows
// how many bytes it has taken, can cut itself back to an earlier length when a write group
// fails (so the failed group's bytes never reach a replay), and counts what it writes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/log/file.h"
#include "util/status.h"

namespace corvane::db {

// Test seam: consulted before every creation, write and sync of a segment file; returning true
// makes that operation fail with an injected I/O error.
enum class WalFileOp : uint8_t { kWrite, kSync, kCreate };
using WalFaultInjector = std::function<bool(WalFileOp)>;
void set_wal_fault_injector(WalFaultInjector injector);

class WalFile final : public engine::WritableFile {
 public:
  static Result<std::unique_ptr<WalFile>> open(const std::string& path, size_t buffer_size);
  ~WalFile() override;

  Status append(std::string_view data) override;
  Status flush() override;
  Status sync() override;
  Status close() override;

  // Bytes appended so far (buffered ones included).
  uint64_t logical_size() const;
  // Drops buffered bytes, cuts the file back to `length` bytes and makes that durable. The file
  // takes no more writes afterwards; syncing it is a no-op. Errors: the truncate or fsync
  // failure.
  Status discard_to(uint64_t length);
  const std::string& path() const { return path_; }

 private:
  WalFile(int fd, std::string path, size_t capacity);
  Status write_all(std::string_view data);
  Status write_buffer();
  // Memory the buffer starts with; it grows up to the capacity when a group needs more.
  static constexpr size_t kInitialBuffer = 256 << 10;

  mutable std::mutex mu_;
  int fd_;
  std::string path_;
  size_t capacity_;
  std::string buf_;
  uint64_t logical_ = 0;
  bool abandoned_ = false;
};

}  // namespace corvane::db

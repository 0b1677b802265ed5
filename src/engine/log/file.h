#pragma once
// The small file abstraction the block log writes to and reads from. Production code uses the
// POSIX files below; tests can hand the log a memory buffer instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::engine {

// An append-only output. append() may buffer; flush() hands buffered bytes to the operating
// system; sync() flushes and then makes the file durable (fsync). Whether and when to sync is
// the owner's decision.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view data) = 0;
  virtual Status flush() = 0;
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// A forward-only input. read() fills up to n bytes and returns how many it read; 0 means the
// end of the file.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Default buffer of a POSIX writable file; the database WAL asks for 4 MiB.
inline constexpr size_t kDefaultWriteBuffer = 64 * 1024;

// Opens `path` for writing (created when absent; truncated unless `append`).
Result<std::unique_ptr<WritableFile>> open_writable_file(const std::string& path,
                                                         size_t buffer_size = kDefaultWriteBuffer,
                                                         bool append = false);
// Opens `path` for reading from its start.
Result<std::unique_ptr<SequentialFile>> open_sequential_file(const std::string& path);

// Memory output: every append lands in a shared string (so a test can keep looking at it after
// the writer is gone). fail_next_appends makes the next n appends fail with an I/O error.
class StringWritableFile : public WritableFile {
 public:
  explicit StringWritableFile(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  Status append(std::string_view data) override;
  Status flush() override { return Status(); }
  Status sync() override;
  Status close() override { return Status(); }
  void fail_next_appends(int n) { fail_appends_ = n; }
  int sync_count() const { return syncs_; }

 private:
  std::shared_ptr<std::string> out_;
  int fail_appends_ = 0;
  int syncs_ = 0;
};

// Memory input over a copy of the given bytes. fail_after makes every read that would go past
// the given offset fail.
class StringSequentialFile : public SequentialFile {
 public:
  explicit StringSequentialFile(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;
  void fail_after(size_t offset) { fail_after_ = offset; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_after_ = SIZE_MAX;
};

}  // namespace corvane::engine

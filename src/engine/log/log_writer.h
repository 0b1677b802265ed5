#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/log/file.h"
#include "engine/log/log_format.h"
#include "util/status.h"

namespace corvane::engine {

// Appends records to a block log. Appends from several threads are serialised internally. The
// writer neither flushes nor syncs on its own; its owner calls flush() or sync().
class LogWriter {
 public:
  // block_offset: bytes already used in the current block (0 for a new file; the file length
  // modulo the block size when reopening for append).
  explicit LogWriter(std::unique_ptr<WritableFile> file, uint64_t block_offset = 0);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one record. An empty payload appends nothing. A failure of the file is returned;
  // since a half-written record leaves the block position unknown, every later append then
  // fails with the same error.
  Status add_record(std::string_view payload);
  // Appends one record made of head followed by body, as add_record(head + body) would,
  // without joining them first.
  Status add_record(std::string_view head, std::string_view body);

  Status flush();
  Status sync();
  Status close();

  uint64_t block_offset() const;

 private:
  Status emit_fragment(RecordType type, std::string_view a, std::string_view b);

  mutable std::mutex mu_;
  std::unique_ptr<WritableFile> file_;
  uint64_t block_offset_;
  Status failed_;
};

}  // namespace corvane::engine

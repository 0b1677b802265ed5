#pragma once
// The MANIFEST (an append-only block log of encoded version edits) and the CURRENT file that
// names it.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/db_error.h"
#include "engine/log/log_writer.h"
#include "engine/version/version_edit.h"

namespace corvane::engine::version {

inline constexpr char kManifestFileName[] = "MANIFEST-000001";
inline constexpr size_t kManifestWriteBuffer = 8192;

// An I/O error of the engine from a status of the file layer.
DbError io_error_from(const Status& st);

class ManifestWriter {
 public:
  // Creates (or empties) the MANIFEST at `path`, creating missing parent directories.
  static DbResult<std::unique_ptr<ManifestWriter>> create(const std::string& path);
  // Reopens an existing MANIFEST for appending after its last byte, continuing its block layout.
  static DbResult<std::unique_ptr<ManifestWriter>> open_existing(const std::string& path);
  // For tests: a writer over any file.
  ManifestWriter(std::unique_ptr<WritableFile> file, uint64_t block_offset, std::string path);

  // Encodes and appends one record and hands the bytes to the operating system (no fsync).
  DbStatus write_edit(const VersionEdit& edit);
  DbStatus flush();
  // Flushes and fsyncs.
  DbStatus sync();

  uint64_t block_offset() const { return log_.block_offset(); }
  const std::string& path() const { return path_; }

 private:
  LogWriter log_;
  std::string path_;
};

// The debug line of one edit: "cf=.. add_files=L0:5,L1:7 del_files=.. next_file=Some(3) ...".
std::string describe_edit(const VersionEdit& edit);

// Cuts the file back to `good_len` bytes when it is longer, fsyncs it and (best effort) its
// directory.
DbStatus truncate_torn_tail(const std::string& path, uint64_t good_len);

// Atomically replaces <dir>/CURRENT with `name` + "\n" through CURRENT.tmp, then fsyncs the
// directory. A directory that cannot be opened is logged and tolerated; a failed directory
// fsync is returned (the rename is in place; the caller may retry).
DbStatus write_current(const std::string& dir, const std::string& name);
// The content of <dir>/CURRENT without its trailing line feeds. Errors: Io; Corruption
// "CURRENT is empty".
DbResult<std::string> read_current(const std::string& dir);

// Fsyncs a directory. Errors: Io (open failures carry ENOENT/EACCES etc. in os_errno).
DbStatus fsync_dir(const std::string& dir);

}  // namespace corvane::engine::version

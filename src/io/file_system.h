#pragma once
// The POSIX file layer under the storage code: open, read, write, fdatasync, truncate, rename,
// remove, list and directory fsync behind one small interface, so that a test double can fail any
// of these calls on purpose.
//
// Errors are Status values whose message names the operation, the path and the system error
// ("fdatasync /d/000001.log: Input/output error (os error 5)"). A missing file or directory gives
// a status with code kNotFound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::io {

enum class OpenMode : uint8_t {
  kRead,            // read only, from the start
  kAppend,          // write at the end, created when missing
  kAppendExisting,  // write at the end; the file must exist
  kReadAppend,      // reads start at the beginning, every write goes to the end (and moves
                    // the read position there); created when missing
  kWriteTruncate,   // write from the start, created when missing, emptied when present
};

// One open file. Not safe for concurrent use; its owner serialises calls.
class File {
 public:
  virtual ~File() = default;
  // Writes all bytes (a write interrupted by a signal is retried).
  virtual Status write(std::string_view data) = 0;
  // Reads up to n bytes at the current read position; 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // fdatasync: the file's data (and its length) on stable storage.
  virtual Status sync() = 0;
  virtual Status truncate(uint64_t length) = 0;
  virtual Result<uint64_t> size() = 0;
  virtual Status close() = 0;
  virtual const std::string& path() const = 0;
};

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // Creates the directory and any missing parents; an existing directory is fine.
  virtual Status create_dirs(const std::string& path) = 0;
  // Names of the entries of a directory (without "." and "..").
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // kNotFound when nothing exists at the path.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Replaces `to` atomically when it exists.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Makes the creation, removal and renaming of the directory's entries durable.
  virtual Status sync_dir(const std::string& path) = 0;
};

// The process's POSIX file system.
FileSystem* posix_file_system();

// The one fsync policy of the storage code: every failed fsync is an error that the caller
// propagates, never only logs. A directory on a file system that cannot sync directories at all
// (fsync answers EINVAL or ENOTSUP) counts as synced: there is nothing more to make durable.
// EINTR is retried. Every other errno is returned as an error naming the operation and path.

// Makes the creation, removal and renaming of the entries of directory `path` durable
// (an empty path means the current directory).
Status sync_dir(const std::string& path);
// fdatasync of an open descriptor: its data and length on stable storage.
Status sync_data(int fd, std::string_view path);
// fsync of an open descriptor: data and all metadata.
Status sync_all(int fd, std::string_view path);

std::string join_path(std::string_view dir, std::string_view name);

}  // namespace corvane::io

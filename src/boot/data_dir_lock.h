#pragma once
// Exclusive ownership of a data directory by one data-node process: a lock on the file
// "LOCK" in the directory, held through the open file and released by the kernel when the
// file is closed or the process ends for any reason (a crash included).
#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::boot {

class DataDirLock {
 public:
  DataDirLock() = default;
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  friend Result<DataDirLock> lock_data_dir(std::string_view data_dir);
  DataDirLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Creates the directory (with parents), opens "<dir>/LOCK" without truncating it and takes
// an exclusive lock without waiting. Errors: "create data dir ...", "open lock file ..."
// and "data dir ... is already locked by another keldrun process ...". Logs the success.
Result<DataDirLock> lock_data_dir(std::string_view data_dir);

}  // namespace corvane::boot

#pragma once
// A FileSystem that passes every call to another one and fails chosen calls on purpose: the seam
// through which the storage tests inject write, fdatasync, open, listing and directory-sync
// failures. It also counts every call, which the benchmarks use to report fsyncs per write.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "io/file_system.h"

namespace corvane::io {

enum class FsOp : uint8_t {
  kOpen,
  kWrite,
  kRead,
  kSync,
  kTruncate,
  kSize,
  kClose,
  kCreateDirs,
  kListDir,
  kStat,
  kRename,
  kRemove,
  kSyncDir,
};
inline constexpr size_t kFsOpCount = 13;
const char* fs_op_name(FsOp op);

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem* base = posix_file_system()) : base_(base) {}

  // Makes `count` calls of `op` on paths containing `path_part` fail (every such call when
  // count < 0), after letting `skip` matching calls through. A failing write first writes
  // `torn_bytes` of its data (at most all but one byte), as a crash in the middle would.
  void fail(FsOp op, std::string path_part, int count = 1, int skip = 0, size_t torn_bytes = 0);
  // Makes every call of `op` on paths containing `path_part` take `micros` longer (a slow disk).
  void slow(FsOp op, std::string path_part, uint32_t micros);
  // Removes every rule that has not fired yet, and every slow-down.
  void clear();
  uint64_t calls(FsOp op) const { return calls_[static_cast<size_t>(op)].load(); }
  uint64_t injected(FsOp op) const { return injected_[static_cast<size_t>(op)].load(); }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Status create_dirs(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<FileInfo> stat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status sync_dir(const std::string& path) override;

  // Counts the call and answers the injected failure for it, if any (OK otherwise). For writes,
  // *torn receives how many bytes to write before failing.
  Status check(FsOp op, const std::string& path, size_t* torn = nullptr);

 private:
  struct Rule {
    FsOp op;
    std::string path_part;
    int count;
    int skip;
    size_t torn_bytes;
  };

  FileSystem* base_;
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::tuple<FsOp, std::string, uint32_t>> slow_;
  std::array<std::atomic<uint64_t>, kFsOpCount> calls_{};
  std::array<std::atomic<uint64_t>, kFsOpCount> injected_{};
};

}  // namespace corvane::io

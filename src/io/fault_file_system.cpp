#include "io/fault_file_system.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fmt/format.h"

namespace corvane::io {
namespace {

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::unique_ptr<File> base) : fs_(fs), base_(std::move(base)) {}

  Status write(std::string_view data) override {
    size_t torn = 0;
    Status st = fs_->check(FsOp::kWrite, path(), &torn);
    if (!st.ok()) {
      if (torn > 0 && !data.empty()) (void)base_->write(data.substr(0, std::min(torn, data.size() - 1)));
      return st;
    }
    return base_->write(data);
  }
  Result<size_t> read(char* buf, size_t n) override {
    CORVANE_RETURN_IF_ERROR(fs_->check(FsOp::kRead, path()));
    return base_->read(buf, n);
  }
  Status sync() override {
    CORVANE_RETURN_IF_ERROR(fs_->check(FsOp::kSync, path()));
    return base_->sync();
  }
  Status truncate(uint64_t length) override {
    CORVANE_RETURN_IF_ERROR(fs_->check(FsOp::kTruncate, path()));
    return base_->truncate(length);
  }
  Result<uint64_t> size() override {
    CORVANE_RETURN_IF_ERROR(fs_->check(FsOp::kSize, path()));
    return base_->size();
  }
  Status close() override {
    Status st = fs_->check(FsOp::kClose, path());
    Status closed = base_->close();
    return st.ok() ? closed : st;
  }
  const std::string& path() const override { return base_->path(); }

 private:
  FaultFileSystem* fs_;
  std::unique_ptr<File> base_;
};

}  // namespace

const char* fs_op_name(FsOp op) {
  static constexpr const char* kNames[kFsOpCount] = {"open",  "write", "read",   "fdatasync", "truncate",
                                                     "size",  "close", "mkdir",  "list",      "stat",
                                                     "rename", "remove", "fsync directory"};
  return kNames[static_cast<size_t>(op)];
}

void FaultFileSystem::fail(FsOp op, std::string path_part, int count, int skip, size_t torn_bytes) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, std::move(path_part), count, skip, torn_bytes});
}

void FaultFileSystem::slow(FsOp op, std::string path_part, uint32_t micros) {
  std::lock_guard lock(mu_);
  slow_.emplace_back(op, std::move(path_part), micros);
}

void FaultFileSystem::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  slow_.clear();
}

Status FaultFileSystem::check(FsOp op, const std::string& path, size_t* torn) {
  calls_[static_cast<size_t>(op)].fetch_add(1);
  uint32_t delay = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sop, part, micros] : slow_) {
      if (sop == op && path.find(part) != std::string::npos) delay += micros;
    }
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || path.find(it->path_part) == std::string::npos) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    if (torn != nullptr) *torn = it->torn_bytes;
    if (it->count > 0 && --it->count == 0) rules_.erase(it);
    injected_[static_cast<size_t>(op)].fetch_add(1);
    return absl::InternalError(fmt::format("{} {}: injected failure (os error 5)", fs_op_name(op), path));
  }
  return Status();
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path, OpenMode mode) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kOpen, path));
  CORVANE_ASSIGN_OR_RETURN(auto f, base_->open(path, mode));
  return std::unique_ptr<File>(new FaultFile(this, std::move(f)));
}

Status FaultFileSystem::create_dirs(const std::string& path) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kCreateDirs, path));
  return base_->create_dirs(path);
}

Result<std::vector<std::string>> FaultFileSystem::list_dir(const std::string& path) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kListDir, path));
  return base_->list_dir(path);
}

Result<FileInfo> FaultFileSystem::stat(const std::string& path) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kStat, path));
  return base_->stat(path);
}

Status FaultFileSystem::rename(const std::string& from, const std::string& to) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kRename, to));
  return base_->rename(from, to);
}

Status FaultFileSystem::remove(const std::string& path) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kRemove, path));
  return base_->remove(path);
}

Status FaultFileSystem::sync_dir(const std::string& path) {
  CORVANE_RETURN_IF_ERROR(check(FsOp::kSyncDir, path));
  return base_->sync_dir(path);
}

}  // namespace corvane::io

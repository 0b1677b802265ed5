#include "engine/log/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/common/db_error.h"
#include "io/file_system.h"
#include "fmt/format.h"

namespace corvane::engine {
namespace {

Status io_error(std::string_view op, const std::string& path, int err) {
  return DbError::io_errno(err, fmt::format("{} {}", op, path)).to_status();
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path, size_t buffer_size)
      : fd_(fd), path_(std::move(path)), capacity_(std::max<size_t>(buffer_size, 1)) {
    buf_.reserve(capacity_);
  }
  ~PosixWritableFile() override { (void)close(); }

  Status append(std::string_view data) override {
    if (fd_ < 0) return DbError::io(fmt::format("append to closed file {}", path_)).to_status();
    if (buf_.size() + data.size() <= capacity_) {
      buf_.append(data.data(), data.size());
      return Status();
    }
    CORVANE_RETURN_IF_ERROR(flush());
    if (data.size() >= capacity_) return write_all(data);
    buf_.append(data.data(), data.size());
    return Status();
  }

  Status flush() override {
    if (buf_.empty()) return Status();
    Status st = write_all(buf_);
    buf_.clear();
    return st;
  }

  Status sync() override {
    CORVANE_RETURN_IF_ERROR(flush());
    if (fd_ < 0) return Status();
    if (Status st = io::sync_data(fd_, path_); !st.ok()) return DbError::io(std::string(st.message())).to_status();
    return Status();
  }

  Status close() override {
    if (fd_ < 0) return Status();
    Status st = flush();
    if (::close(fd_) != 0 && st.ok()) st = io_error("close", path_, errno);
    fd_ = -1;
    return st;
  }

 private:
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

  int fd_;
  std::string path_;
  size_t capacity_;
  std::string buf_;
};

class PosixSequentialFile : public SequentialFile {
 public:
  PosixSequentialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return io_error("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> open_writable_file(const std::string& path, size_t buffer_size,
                                                         bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return io_error("open", path, errno);
  return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path, buffer_size));
}

Result<std::unique_ptr<SequentialFile>> open_sequential_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("open", path, errno);
  return std::unique_ptr<SequentialFile>(new PosixSequentialFile(fd, path));
}

Status StringWritableFile::append(std::string_view data) {
  if (fail_appends_ > 0) {
    --fail_appends_;
    return DbError::io("injected append failure").to_status();
  }
  out_->append(data.data(), data.size());
  return Status();
}

Status StringWritableFile::sync() {
  ++syncs_;
  return Status();
}

Result<size_t> StringSequentialFile::read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size() - pos_);
  if (take > 0 && pos_ + take > fail_after_) return DbError::io("injected read failure").to_status();
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace corvane::engine

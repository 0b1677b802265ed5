#include "engine/log/file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/common/db_error.h"
#include "io/file_system.h"
#include "fmt/format.h"

namespace corvane::engine {
namespace {

// Errors of the file layer as this module's I/O errors.
Status io_error(const Status& st) { return DbError::io(std::string(st.message())).to_status(); }

// A buffered writer over the file layer's POSIX file.
class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(std::unique_ptr<io::File> file, size_t buffer_size)
      : file_(std::move(file)), path_(file_->path()), capacity_(std::max<size_t>(buffer_size, 1)) {
    buf_.reserve(capacity_);
  }
  ~PosixWritableFile() override { (void)close(); }

  Status append(std::string_view data) override {
    if (!file_) return DbError::io(fmt::format("append to closed file {}", path_)).to_status();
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
    if (!file_) return Status();
    if (Status st = file_->sync(); !st.ok()) return io_error(st);
    return Status();
  }

  Status close() override {
    if (!file_) return Status();
    Status st = flush();
    Status closed = file_->close();
    if (!closed.ok() && st.ok()) st = io_error(closed);
    file_.reset();
    return st;
  }

 private:
  Status write_all(std::string_view data) {
    if (!file_) return DbError::io(fmt::format("write to closed file {}", path_)).to_status();
    if (Status st = file_->write(data); !st.ok()) return io_error(st);
    return Status();
  }

  std::unique_ptr<io::File> file_;
  std::string path_;
  size_t capacity_;
  std::string buf_;
};

class PosixSequentialFile : public SequentialFile {
 public:
  explicit PosixSequentialFile(std::unique_ptr<io::File> file) : file_(std::move(file)) {}

  Result<size_t> read(char* buf, size_t n) override {
    auto r = file_->read(buf, n);
    if (!r.ok()) return io_error(r.status());
    return *r;
  }

 private:
  std::unique_ptr<io::File> file_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> open_writable_file(const std::string& path, size_t buffer_size,
                                                         bool append) {
  auto f = io::posix_file_system()->open(path, append ? io::OpenMode::kAppend : io::OpenMode::kWriteTruncate);
  if (!f.ok()) return io_error(f.status());
  return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(*f), buffer_size));
}

Result<std::unique_ptr<SequentialFile>> open_sequential_file(const std::string& path) {
  auto f = io::posix_file_system()->open(path, io::OpenMode::kRead);
  if (!f.ok()) return io_error(f.status());
  return std::unique_ptr<SequentialFile>(new PosixSequentialFile(std::move(*f)));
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

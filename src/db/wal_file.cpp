#include "db/wal_file.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/common/db_error.h"
#include "metrics/families.h"

namespace corvane::db {

namespace {
std::mutex g_injector_mu;
WalFaultInjector g_injector;

bool injected(WalFileOp op) {
  std::lock_guard lk(g_injector_mu);
  return g_injector && g_injector(op);
}

Status io_error(const char* what, const std::string& path, int err) {
  return engine::DbError::io_errno(err, fmt::format("{} {}", what, path)).to_status();
}
}  // namespace

void set_wal_fault_injector(WalFaultInjector injector) {
  std::lock_guard lk(g_injector_mu);
  g_injector = std::move(injector);
}

WalFile::WalFile(int fd, std::string path, size_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(std::max<size_t>(capacity, 1)) {}

Result<std::unique_ptr<WalFile>> WalFile::open(const std::string& path, size_t buffer_size) {
  if (injected(WalFileOp::kCreate)) return engine::DbError::io(fmt::format("open {}: injected failure", path)).to_status();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io_error("open", path, errno);
  return std::unique_ptr<WalFile>(new WalFile(fd, path, buffer_size));
}

WalFile::~WalFile() { (void)close(); }

Status WalFile::write_all(std::string_view data) {
  if (injected(WalFileOp::kWrite)) return engine::DbError::io(fmt::format("write {}: injected failure", path_)).to_status();
  const size_t total = data.size();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  metrics::wal_bytes_written_total().get().inc(static_cast<double>(total));
  return Status();
}

Status WalFile::append(std::string_view data) {
  std::lock_guard lk(mu_);
  if (abandoned_ || fd_ < 0) return engine::DbError::io(fmt::format("append to closed WAL segment {}", path_)).to_status();
  logical_ += data.size();
  if (buf_.size() + data.size() <= capacity_) {
    if (buf_.capacity() == 0) buf_.reserve(std::min(capacity_, kInitialBuffer));
    buf_.append(data.data(), data.size());
    return Status();
  }
  if (!buf_.empty()) CORVANE_RETURN_IF_ERROR(write_buffer());
  return write_all(data);
}

// Writes the buffered bytes; the buffer keeps its memory for the next group.
Status WalFile::write_buffer() {
  Status st = write_all(buf_);
  buf_.clear();
  return st;
}

Status WalFile::flush() {
  std::lock_guard lk(mu_);
  if (abandoned_ || fd_ < 0 || buf_.empty()) return Status();
  return write_buffer();
}

Status WalFile::sync() {
  std::lock_guard lk(mu_);
  if (abandoned_ || fd_ < 0) return Status();
  if (!buf_.empty()) CORVANE_RETURN_IF_ERROR(write_buffer());
  if (injected(WalFileOp::kSync)) return engine::DbError::io(fmt::format("fsync {}: injected failure", path_)).to_status();
  if (Status st = io::sync_data(fd_, path_); !st.ok()) return engine::DbError::io(std::string(st.message())).to_status();
  return Status();
}

Status WalFile::close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Status();
  Status st;
  if (!abandoned_ && !buf_.empty()) st = write_buffer();
  if (::close(fd_) != 0 && st.ok()) st = io_error("close", path_, errno);
  fd_ = -1;
  return st;
}

uint64_t WalFile::logical_size() const {
  std::lock_guard lk(mu_);
  return logical_;
}

Status WalFile::discard_to(uint64_t length) {
  std::lock_guard lk(mu_);
  buf_.clear();
  abandoned_ = true;
  if (fd_ < 0) return engine::DbError::io(fmt::format("discard in closed WAL segment {}", path_)).to_status();
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return io_error("truncate", path_, errno);
  if (Status st = io::sync_all(fd_, path_); !st.ok())
    return engine::DbError::io(fmt::format("{} (after truncate)", std::string(st.message()))).to_status();
  logical_ = length;
  return Status();
}

}  // namespace corvane::db

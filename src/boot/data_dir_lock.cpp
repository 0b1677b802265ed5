#include "boot/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "boot/data_node_config.h"
#include "util/logging.h"

namespace corvane::boot {
namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock> lock_data_dir(std::string_view data_dir) {
  const std::string dir(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const std::string text = ec.category() == std::system_category() || ec.category() == std::generic_category()
                                 ? os_error(ec.value())
                                 : ec.message();
    return absl::InternalError(fmt::format("create data dir {}: {}", dir, text));
  }
  const std::string path = join_path(dir, "LOCK");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return absl::InternalError(fmt::format("open lock file {}: {}", path, os_error(errno)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return absl::FailedPreconditionError(fmt::format(
        "data dir {} is already locked by another keldrun process — refusing to start (this prevents corrupting "
        "the live cluster). Stop the other process first; if you are sure no one else is using this dir, delete "
        "{} and retry. Underlying error: {}",
        dir, path, os_error(e)));
  }
  util::logger("corvane::boot::data_node")->info("acquired exclusive lock on {}", path);
  return DataDirLock(fd, path);
}

}  // namespace corvane::boot

#include "io/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fmt/format.h"

namespace corvane::io {
namespace {

Status os_error(std::string_view op, std::string_view path, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof(buf));
  std::string msg = fmt::format("{} {}: {} (os error {})", op, path, text, err);
  if (err == ENOENT) return absl::NotFoundError(msg);
  return absl::InternalError(msg);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::string_view data) override {
    if (fd_ < 0) return absl::FailedPreconditionError("write " + path_ + ": file is closed");
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (fd_ < 0) return absl::FailedPreconditionError("read " + path_ + ": file is closed");
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return os_error("read", path_, errno);
    }
  }

  Status sync() override {
    if (fd_ < 0) return absl::FailedPreconditionError("fdatasync " + path_ + ": file is closed");
    return sync_data(fd_, path_);
  }

  Status truncate(uint64_t length) override {
    if (fd_ < 0) return absl::FailedPreconditionError("truncate " + path_ + ": file is closed");
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return os_error("truncate", path_, errno);
    }
    return Status();
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Status close() override {
    if (fd_ < 0) return Status();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return os_error("close", path_, errno);
    return Status();
  }

  const std::string& path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kAppend: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
      case OpenMode::kAppendExisting: flags |= O_WRONLY | O_APPEND; break;
      case OpenMode::kReadAppend: flags |= O_RDWR | O_APPEND | O_CREAT; break;
      case OpenMode::kWriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error("open", path, errno);
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  Status create_dirs(const std::string& path) override {
    if (path.empty()) return Status();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status();
      return os_error("mkdir", path, ENOTDIR);
    }
    auto slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (slash != std::string::npos && slash > 0) {
      CORVANE_RETURN_IF_ERROR(create_dirs(parent));
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) return Status();
      return os_error("mkdir", path, errno);
    }
    // A new directory survives a crash only once its parent is flushed.
    return sync_dir(parent);
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return os_error("opendir", path, errno);
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return os_error("readdir", path, err);
        return names;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }

  Result<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error("stat", path, errno);
    return FileInfo{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename " + from + " to", to, errno);
    return Status();
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error("remove", path, errno);
    return Status();
  }

  Status sync_dir(const std::string& path) override { return io::sync_dir(path); }
};

}  // namespace

Status sync_dir(const std::string& path) {
  const std::string& dir = path.empty() ? std::string(".") : path;
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("open directory", dir, errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return os_error("fsync directory", dir, err);
  return Status();
}

Status sync_data(int fd, std::string_view path) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error("fdatasync", path, errno);
  return Status();
}

Status sync_all(int fd, std::string_view path) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error("fsync", path, errno);
  return Status();
}

FileSystem* posix_file_system() {
  static PosixFileSystem fs;
  return &fs;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace corvane::io

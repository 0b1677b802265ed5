#include "engine/version/manifest.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "util/env.h"
#include "util/logging.h"

namespace corvane::engine::version {

namespace fs = std::filesystem;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::version::manifest");
  return l;
}

std::string opt_debug(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

DbStatus write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return DbError::io_errno(errno, fmt::format("write {}", path));
    }
    if (n == 0) return DbError::io(fmt::format("write {}: no progress", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

DbError io_error_from(const Status& st) { return DbError::io(std::string(st.message())); }

ManifestWriter::ManifestWriter(std::unique_ptr<WritableFile> file, uint64_t block_offset, std::string path)
    : log_(std::move(file), block_offset), path_(std::move(path)) {}

DbResult<std::unique_ptr<ManifestWriter>> ManifestWriter::create(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return DbError::io(ec, fmt::format("create directory {}", parent.string()));
  }
  log()->info("[MANIFEST] creating new manifest {}", path);
  auto file = open_writable_file(path, kManifestWriteBuffer, /*append=*/false);
  if (!file.ok()) return io_error_from(file.status());
  // The new name must survive a crash before CURRENT may point at it.
  CORVANE_DB_RETURN_IF_ERROR(fsync_dir(parent.string()));
  return std::make_unique<ManifestWriter>(std::move(*file), 0, path);
}

DbResult<std::unique_ptr<ManifestWriter>> ManifestWriter::open_existing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  off_t end = ::lseek(fd, 0, SEEK_END);
  int err = errno;
  ::close(fd);
  if (end < 0) return DbError::io_errno(err, fmt::format("seek {}", path));
  auto file = open_writable_file(path, kManifestWriteBuffer, /*append=*/true);
  if (!file.ok()) return io_error_from(file.status());
  log()->info("[MANIFEST] opened existing {} for append at offset {}", path, end);
  return std::make_unique<ManifestWriter>(std::move(*file), static_cast<uint64_t>(end) % kBlockSize, path);
}

std::string describe_edit(const VersionEdit& e) {
  std::string adds, dels;
  for (const auto& [level, f] : e.add_files) adds += fmt::format("{}L{}:{}", adds.empty() ? "" : ",", level, f.file_number);
  for (const auto& [level, n] : e.del_files) dels += fmt::format("{}L{}:{}", dels.empty() ? "" : ",", level, n);
  return fmt::format("cf={} add_files={} del_files={} next_file={} last_seq={} min_log={}", e.cf_id, adds, dels,
                     opt_debug(e.next_file_number), opt_debug(e.last_sequence), opt_debug(e.min_log_number));
}

DbStatus ManifestWriter::write_edit(const VersionEdit& edit) {
  if (log()->should_log(spdlog::level::debug)) log()->debug("[MANIFEST] write {}", describe_edit(edit));
  Status st = log_.add_record(edit.encode());
  if (!st.ok()) return io_error_from(st);
  st = log_.flush();
  if (!st.ok()) return io_error_from(st);
  return {};
}

DbStatus ManifestWriter::flush() {
  Status st = log_.flush();
  if (!st.ok()) return io_error_from(st);
  return {};
}

DbStatus ManifestWriter::sync() {
  Status st = log_.sync();
  if (!st.ok()) return io_error_from(st);
  return {};
}

DbStatus fsync_dir(const std::string& dir) {
  if (Status st = io::sync_dir(dir); !st.ok()) return io_error_from(st);
  return {};
}

DbStatus truncate_torn_tail(const std::string& path, uint64_t good_len) {
  struct stat stt;
  if (::stat(path.c_str(), &stt) != 0) return DbError::io_errno(errno, fmt::format("stat {}", path));
  uint64_t n = static_cast<uint64_t>(stt.st_size);
  if (good_len >= n) return {};
  log()->warn("[MANIFEST] truncating torn tail of {}: {} -> {} bytes (dropping {} unrecoverable trailing bytes)",
              path, n, good_len, n - good_len);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  if (::ftruncate(fd, static_cast<off_t>(good_len)) != 0) {
    int err = errno;
    ::close(fd);
    return DbError::io_errno(err, fmt::format("truncate {}", path));
  }
  Status synced = io::sync_all(fd, path);
  ::close(fd);
  if (!synced.ok()) return io_error_from(synced);
  return fsync_dir(fs::path(path).parent_path().string());
}

DbStatus write_current(const std::string& dir, const std::string& name) {
  std::string tmp = (fs::path(dir) / "CURRENT.tmp").string();
  std::string cur = (fs::path(dir) / "CURRENT").string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", tmp));
  DbStatus st = write_all(fd, name + "\n", tmp);
  if (st.ok()) {
    if (Status synced = io::sync_all(fd, tmp); !synced.ok()) st = io_error_from(synced);
  }
  ::close(fd);
  if (!st.ok()) return st;
  if (::rename(tmp.c_str(), cur.c_str()) != 0)
    return DbError::io_errno(errno, fmt::format("rename {} -> {}", tmp, cur));
  if (Status dst = io::sync_dir(dir); !dst.ok()) {
    // CURRENT is switched but the switch is not yet durable; the caller must not rely on it.
    auto err = DbError::io(fmt::format("{} (after CURRENT rename)", std::string(dst.message())));
    log()->warn("[current] couldn't fsync dir {} after CURRENT rename: {}", dir, err.to_string());
    return err;
  }
  return {};
}

DbResult<std::string> read_current(const std::string& dir) {
  std::string path = (fs::path(dir) / "CURRENT").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return DbError::io_errno(err, fmt::format("read {}", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!util::valid_utf8(text)) return DbError::io(fmt::format("read {}: stream did not contain valid UTF-8", path));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return DbError::corruption("CURRENT is empty");
  return text;
}

}  // namespace corvane::engine::version

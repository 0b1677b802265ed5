#include "engine/sst/atomic_write.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "util/logging.h"

namespace corvane::engine::sst::atomic_write {

namespace {
const std::shared_ptr<spdlog::logger>& atomic_log() {
  static const auto log = util::logger("corvane::engine::sst::atomic_write");
  return log;
}
}  // namespace

DbStatus sync_dir(const std::string& dir) {
  if (Status st = io::sync_dir(dir); !st.ok()) return DbError::io(std::string(st.message()));
  return DbStatus();
}

DbStatus commit(WritableFile& file, const std::string& tmp_path, const std::string& final_path) {
  Status st = file.sync();
  if (!st.ok()) {
    (void)file.close();
    return DbError::io(std::string(st.message()));
  }
  st = file.close();
  if (!st.ok()) return DbError::io(std::string(st.message()));
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return DbError::io_errno(errno, fmt::format("rename {} to {}", tmp_path, final_path));
  std::filesystem::path parent = std::filesystem::path(final_path).parent_path();
  if (parent.empty()) parent = ".";
  if (Status dst = io::sync_dir(parent.string()); !dst.ok()) {
    // The rename is in place but not yet durable; the caller must not rely on it (it may retry).
    auto err = DbError::io(fmt::format("{} (after rename to {})", std::string(dst.message()), final_path));
    atomic_log()->warn("[atomic_write] couldn't fsync parent dir {} after rename: {}", parent.string(),
                       err.to_string());
    return err;
  }
  return DbStatus();
}


std::string tmp_path(const std::string& final_path) { return final_path + ".tmp"; }

DbResult<std::pair<std::string, std::unique_ptr<WritableFile>>> create_tmp(const std::string& final_path,
                                                                           size_t buffer_size) {
  std::string tmp = tmp_path(final_path);
  auto f = open_writable_file(tmp, buffer_size);
  if (!f.ok()) return DbError::io(std::string(f.status().message()));
  return std::make_pair(std::move(tmp), std::move(*f));
}

void discard_tmp(const std::string& path) { (void)::unlink(path.c_str()); }

DbStatus write_file(const std::string& final_path, std::string_view contents) {
  auto tmp = create_tmp(final_path);
  if (!tmp.ok()) return std::move(tmp).error();
  auto& [path, file] = *tmp;
  Status st = file->append(contents);
  if (st.ok()) st = file->flush();
  if (!st.ok()) {
    discard_tmp(path);
    (void)file->close();
    return DbError::io(std::string(st.message()));
  }
  return commit(*file, path, final_path);
}

}  // namespace corvane::engine::sst::atomic_write

#include "engine/compaction/file_commit.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace corvane::engine::compaction {

DbStatus sync_directory(const std::string& dir) {
  if (Status st = io::sync_dir(dir); !st.ok()) return DbError::io(std::string(st.message()));
  return DbStatus();
}

DbStatus commit_file(WritableFile& file, const std::string& tmp_path, const std::string& final_path) {
  Status st = file.sync();
  if (!st.ok()) {
    (void)file.close();
    return DbError::io(fmt::format("sync {}: {}", tmp_path, std::string(st.message())));
  }
  st = file.close();
  if (!st.ok()) return DbError::io(fmt::format("close {}: {}", tmp_path, std::string(st.message())));
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return DbError::io_errno(errno, fmt::format("rename {} to {}", tmp_path, final_path));
  std::filesystem::path parent = std::filesystem::path(final_path).parent_path();
  return sync_directory(parent.empty() ? std::string(".") : parent.string());
}

DbStatus write_file_atomically(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  auto f = open_writable_file(tmp);
  if (!f.ok()) return DbError::io(fmt::format("create {}: {}", tmp, std::string(f.status().message())));
  if (Status st = (*f)->append(bytes); !st.ok()) {
    (void)(*f)->close();
    std::remove(tmp.c_str());
    return DbError::io(fmt::format("write {}: {}", tmp, std::string(st.message())));
  }
  auto st = commit_file(**f, tmp, path);
  if (!st.ok()) std::remove(tmp.c_str());
  return st;
}

}  // namespace corvane::engine::compaction

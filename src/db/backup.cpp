#include "db/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "engine/version/checkpoint_meta.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::db {

namespace fs = std::filesystem;

namespace {
const std::shared_ptr<spdlog::logger>& backup_log() {
  static const auto l = util::logger("corvane::db::backup");
  return l;
}
}  // namespace

std::string backup_base_dir(const std::string& data_dir) {
  auto env = util::env_text(kBackupBaseDirEnv);
  if (env && !env->empty()) return *env;
  return (fs::path(data_dir) / "backups").string();
}

DbResult<std::string> resolve_backup_root(const std::string& base, const std::string& requested) {
  fs::path req(requested);
  if (req.is_absolute() || (!requested.empty() && requested[0] == '/'))
    return DbError::invalid_argument(fmt::format("backup_root '{}' must be a relative path", requested));
  for (const auto& part : req)
    if (part == "..")
      return DbError::invalid_argument(fmt::format("backup_root '{}' must not contain '..'", requested));
  if (requested.empty()) return fs::path(base).lexically_normal().string();
  auto out = (fs::path(base) / req).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string backup_image_name(std::chrono::system_clock::time_point t, uint64_t node_id) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}-node{}", buf, node_id);
}

DbResult<std::pair<std::string, uint64_t>> Backup::create_backup_image(DbImpl& db, uint64_t node_id,
                                                                       const std::string& backup_root,
                                                                       uint64_t retain) const {
  CORVANE_DB_ASSIGN_OR_RETURN(auto root, resolve_backup_root(backup_base_dir(data_dir_), backup_root));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return DbError::io(ec, fmt::format("create backup root {}", root));
  const std::string image = (fs::path(root) / backup_image_name(std::chrono::system_clock::now(), node_id)).string();
  if (fs::symlink_status(image, ec).type() != fs::file_type::not_found)
    return DbError::io(fmt::format("backup image {} already exists", image));
  CheckpointOptions opts;
  opts.flush_first = true;
  CORVANE_DB_ASSIGN_OR_RETURN(auto info, db.create_checkpoint(image, opts));
  CORVANE_DB_ASSIGN_OR_RETURN(uint64_t pruned, prune_backup_images(root, retain, node_id));
  if (pruned > 0)
    backup_log()->info("[Backup] pruned {} old/uncommitted image(s) under {} (retain={})", pruned, root, retain);
  return std::make_pair(image, info.bytes_copied);
}

DbResult<uint64_t> prune_backup_images(const std::string& root, uint64_t retain, uint64_t node_id) {
  const std::regex own(fmt::format(R"(\d{{8}}T\d{{6}}Z-node{})", node_id));
  std::vector<fs::path> committed;
  uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return uint64_t{0};
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  auto remove_image = [&](const fs::path& p) -> DbStatus {
    std::error_code rec;
    fs::remove_all(p, rec);  // removes links inside, never what they point to
    if (rec) return DbError::io(rec, fmt::format("remove backup image {}", p.string()));
    ++removed;
    return {};
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : entries) {
    std::error_code sec;
    auto st = e.symlink_status(sec);
    if (sec || st.type() != fs::file_type::directory) continue;  // links and files are not images
    if (!std::regex_match(e.path().filename().string(), own)) continue;
    if (engine::version::load_checkpoint_meta(e.path().string()).ok()) {
      committed.push_back(e.path());
      continue;
    }
    auto mtime = fs::last_write_time(e.path(), sec);
    if (!sec && now - mtime < std::chrono::seconds(3600)) continue;
    CORVANE_DB_RETURN_IF_ERROR(remove_image(e.path()));
  }
  if (retain == 0) return removed;
  std::sort(committed.begin(), committed.end());
  while (committed.size() > retain) {
    CORVANE_DB_RETURN_IF_ERROR(remove_image(committed.front()));
    committed.erase(committed.begin());
  }
  return removed;
}

}  // namespace corvane::db

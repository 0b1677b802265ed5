#pragma once
// The backup hook of a data node: writes a checkpoint image of the database under a backup
// root and prunes old and abandoned images of this node.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/db_impl.h"

namespace corvane::db {

// Base directory under which every requested backup root is resolved.
inline constexpr char kBackupBaseDirEnv[] = "CORVANE_BACKUP_BASE_DIR";

// The base directory: CORVANE_BACKUP_BASE_DIR when set and not empty, else "backups" under the
// data directory.
std::string backup_base_dir(const std::string& data_dir);

// Resolves a requested backup root under the base directory. The request must be a relative
// path without ".." components; an empty request is the base itself. Errors: InvalidArgument.
DbResult<std::string> resolve_backup_root(const std::string& base, const std::string& requested);

// The image name of this node at a time: "{%Y%m%dT%H%M%SZ}-node{id}".
std::string backup_image_name(std::chrono::system_clock::time_point t, uint64_t node_id);

class Backup {
 public:
  explicit Backup(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  // Writes a checkpoint image under the resolved root and prunes it down to `retain` committed
  // images of this node. Returns the image path and the bytes the checkpoint copied.
  DbResult<std::pair<std::string, uint64_t>> create_backup_image(DbImpl& db, uint64_t node_id,
                                                                 const std::string& backup_root, uint64_t retain) const;

 private:
  std::string data_dir_;
};

// Removes uncommitted images older than an hour and the oldest committed images beyond
// `retain` (0 keeps every committed image). Only directories named exactly like this node's
// images are considered; symbolic links are never followed or removed. Returns how many
// images were removed.
DbResult<uint64_t> prune_backup_images(const std::string& root, uint64_t retain, uint64_t node_id);

}  // namespace corvane::db

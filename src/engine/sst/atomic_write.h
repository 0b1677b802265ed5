#pragma once
// Files that must appear whole or not at all: written under "<final>.tmp" in the same directory,
// synced, then renamed over the final path, and the directory synced.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/db_error.h"
#include "engine/log/file.h"

namespace corvane::engine::sst::atomic_write {

// "<final>.tmp".
std::string tmp_path(const std::string& final_path);
// Opens (creating or truncating) the temporary file of `final_path`. Errors: Io.
DbResult<std::pair<std::string, std::unique_ptr<WritableFile>>> create_tmp(const std::string& final_path,
                                                                           size_t buffer_size = kDefaultWriteBuffer);
// Writes the whole buffer through a temporary file and commits it. On a write failure the
// temporary file is removed and the final path is untouched.
DbStatus write_file(const std::string& final_path, std::string_view contents);
// Removes a file, ignoring every error.
void discard_tmp(const std::string& path);
// Syncs and closes `file`, renames `tmp_path` over `final_path`, then syncs the parent directory.
// A parent directory that cannot be opened or synced is returned as an error (the rename is done
// but not yet durable; the caller may retry).
DbStatus commit(WritableFile& file, const std::string& tmp_path, const std::string& final_path);
// Syncs a directory under the file layer's policy (io::sync_dir). Errors: Io.
DbStatus sync_dir(const std::string& dir);

}  // namespace corvane::engine::sst::atomic_write

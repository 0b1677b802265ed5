#pragma once
// Durable publication of a finished file: sync, close, rename over the final name, sync the
// directory. A directory sync failure is an error, except on filesystems that cannot sync
// directories at all (EINVAL, ENOTSUP).
#include <string>
#include <string_view>

#include "engine/common/db_error.h"
#include "engine/log/file.h"

namespace corvane::engine::compaction {

DbStatus commit_file(WritableFile& file, const std::string& tmp_path, const std::string& final_path);
// Syncs a directory under the file layer's policy (io::sync_dir: EINVAL and ENOTSUP count as
// success).
DbStatus sync_directory(const std::string& dir);
// Writes `bytes` to path + ".tmp" and publishes it as `path`.
DbStatus write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace corvane::engine::compaction

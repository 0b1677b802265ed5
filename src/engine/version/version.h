#pragma once
// One immutable picture of the table files of a column family: seven levels of shared file
// records, and what a reader needs to open them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/file_meta.h"
#include "engine/version/version_edit.h"

namespace corvane::engine::sst {
class TableCache;
}

namespace corvane::engine::version {

inline constexpr int kNumLevels = 7;

using FilePtr = std::shared_ptr<const FileMetaData>;
using LookupEntry = std::pair<ValueType, std::string>;

// The user key of a file bound: the bound without its 8-byte trailer (the whole bound when it
// is shorter than 8 bytes).
std::string_view bound_user_key(std::string_view internal_key);
// Order of level 1-6 files: user keys ascending, equal user keys by their trailers read as
// big-endian u64; when either key is shorter than 8 bytes, plain byte order of the whole keys.
int compare_bound_keys(std::string_view a, std::string_view b);

class Version {
 public:
  Version(std::optional<std::string> cf_dir, std::shared_ptr<sst::TableCache> table_cache);

  // The base with the edit's deletions, then its additions, applied (levels of 7 or more are
  // ignored). Never fails.
  static std::shared_ptr<const Version> apply_edit(const Version& base, const VersionEdit& edit);
  // A version with the given levels (kept in the order given).
  static std::shared_ptr<const Version> from_levels(std::array<std::vector<FilePtr>, kNumLevels> levels,
                                                    std::optional<std::string> cf_dir,
                                                    std::shared_ptr<sst::TableCache> table_cache);

  // The newest entry of a user key over all levels; a deletion gives absent. Level-0 files are
  // decided by the entry's sequence, not by file number.
  DbResult<std::optional<LookupEntry>> get(std::string_view user_key) const;
  DbResult<std::vector<std::optional<LookupEntry>>> multi_get(const std::vector<std::string_view>& keys) const;

  // Files of the level whose user-key range meets [smallest, largest] (user keys of the given
  // internal keys, both ends inclusive).
  std::vector<FilePtr> overlapping_files(int level, std::string_view smallest, std::string_view largest) const;

  uint64_t max_graph_covered_raft_index() const;

  // The plain table files of this version with their paths under `sst_dir`, by file number.
  std::vector<std::pair<std::string, FilePtr>> live_sst_files(const std::string& sst_dir) const;

  const std::vector<FilePtr>& files(int level) const { return levels_[static_cast<size_t>(level)]; }
  const std::array<std::vector<FilePtr>, kNumLevels>& levels() const { return levels_; }
  const std::optional<std::string>& cf_dir() const { return cf_dir_; }
  const std::shared_ptr<sst::TableCache>& table_cache() const { return table_cache_; }
  size_t num_files() const;

 private:
  struct Hit {
    uint64_t sequence;
    ValueType type;
    std::string value;
  };
  // The index of the level 1-6 file whose range holds the key, or -1.
  int find_file(int level, std::string_view user_key) const;
  static bool in_range(const FileMetaData& f, std::string_view user_key);
  // Builds the read order of level 0 once the levels are final.
  void finish();

  std::array<std::vector<FilePtr>, kNumLevels> levels_;
  // The plain table files of level 0, highest file number first (owned by levels_).
  std::vector<const FileMetaData*> l0_by_number_;
  std::optional<std::string> cf_dir_;
  std::shared_ptr<sst::TableCache> table_cache_;
};

}  // namespace corvane::engine::version

#pragma once
// The deleted graph ids of one column family, and the "ADEL" file that keeps them across
// restarts ("{:06}.del", named by a generation number taken from the file-number counter).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/db_error.h"

namespace corvane::engine::version {

struct DeleteSourceEntry {
  uint64_t id = 0;
  uint32_t sub = 0;  // 0: main index; n + 1: shared sub-index n
  // Purge marks (bit 0, bit 1), set by other threads while the set is shared.
  std::atomic<uint8_t> flags{0};

  DeleteSourceEntry() = default;
  DeleteSourceEntry(uint64_t id_, uint32_t sub_, uint8_t flags_) : id(id_), sub(sub_), flags(flags_) {}
  DeleteSourceEntry(const DeleteSourceEntry& o) : id(o.id), sub(o.sub), flags(o.flags.load()) {}
  DeleteSourceEntry& operator=(const DeleteSourceEntry& o) {
    id = o.id;
    sub = o.sub;
    flags.store(o.flags.load());
    return *this;
  }
};

inline constexpr uint32_t kDeleteSourceMagic = 0x4C454441;  // "ADEL"

class DeleteSource {
 public:
  DeleteSource() = default;
  explicit DeleteSource(bool graph_cf) : graph_cf_(graph_cf) {}

  // Adds (id, sub code of `sub_index`, flags 0) in order; an existing pair is left unchanged.
  void insert(std::optional<uint32_t> sub_index, uint64_t id);
  // Removes the entries whose purge is complete; returns how many.
  size_t prune();
  std::string encode() const;
  // Errors (Corruption): "delete source too short: {} bytes", "delete source bad magic",
  // "delete source unsupported version {}", "delete source length mismatch: count={} buf={}",
  // "delete source crc mismatch", "delete source ids not strictly ascending".
  static DbResult<DeleteSource> decode(std::string_view bytes);

  // Ids of the entries with the given sub code, in order.
  std::vector<uint64_t> ids_of_sub(uint32_t sub_code) const;
  // Sets marks on an entry; false when it is absent.
  bool mark(uint32_t sub_code, uint64_t id, uint8_t bits);

  const std::vector<DeleteSourceEntry>& entries() const { return entries_; }
  bool graph_cf() const { return graph_cf_; }
  void set_graph_cf(bool v) { graph_cf_ = v; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<DeleteSourceEntry> entries_;
  bool graph_cf_ = false;
};

// "000042.del".
std::string delete_source_file_name(uint64_t generation);
// sst_dir[/cf_dir]/"{:06}.del".
std::string delete_source_path(const std::string& sst_dir, uint64_t generation,
                               const std::optional<std::string>& cf_dir);
// With a column-family directory: the file there when it exists, else the one directly in
// sst_dir when that exists, else the column-family path.
std::string locate_delete_source_file(const std::string& sst_dir, uint64_t generation,
                                      const std::optional<std::string>& cf_dir);
// Writes the set as the file of `generation` (creating the column-family directory when needed)
// through a temporary file and a rename; a failure leaves any earlier file of that name intact.
DbStatus write_delete_source(const std::string& sst_dir, uint64_t generation, const std::optional<std::string>& cf_dir,
                             const DeleteSource& set);

}  // namespace corvane::engine::version

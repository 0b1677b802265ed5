#pragma once
// The per-database registry of column families and their current versions, the MANIFEST writer,
// the database-wide counters and the running compaction registrations.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/atomic_shared.h"
#include "engine/version/column_family.h"
#include "engine/version/compaction_plan.h"
#include "engine/version/manifest.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"

namespace corvane::engine::version {

// The directories the version set works in: `root` holds CURRENT, `manifest_dir` the MANIFEST,
// `sst_dir` the table files.
struct VersionSetPaths {
  std::string root;
  std::string manifest_dir;
  std::string sst_dir;
};

using MergeOperatorMap = std::map<std::string, std::shared_ptr<MergeOperator>>;
// Readers find column families here without the main lock.
using PublishedCfMap = AtomicSharedPtr<const CfMap>;
void publish_cf_map(PublishedCfMap* slot, const CfMap& map);

inline constexpr uint32_t kSystemCfId = 0;
inline constexpr uint32_t kUserCfId = 1;
inline constexpr char kSystemCfName[] = "cf_system";
inline constexpr char kUserCfName[] = "cf_user";
inline constexpr uint32_t kLocalCfIdBand = 256;
// Set to "1" to open a database whose MANIFEST names table or delete-source files that are
// missing or unreadable: they are dropped (reconciled) with an error line instead of failing.
inline constexpr char kAcceptMissingSstEnv[] = "CORVANE_RECOVERY_ACCEPT_MISSING_SST";

struct DigestCheckpoint {
  uint64_t anchor = 0;
  uint64_t covers = 0;
  std::array<uint8_t, 16> digest{};
  bool operator==(const DigestCheckpoint&) const = default;
};

struct CompactionRegistration {
  std::vector<uint64_t> file_numbers;
  std::string smallest_key;
  std::string largest_key;
  std::chrono::steady_clock::time_point registered_at;
  uint64_t upper_level = 0;
  uint64_t lower_level = 0;
  uint32_t cf_id = 0;
  bool graph_only = false;
};

struct StaleCompaction {
  std::chrono::steady_clock::duration age;
  uint32_t cf_id;
  std::vector<uint64_t> file_numbers;
};

struct CfCheckpointState {
  std::string name;
  uint32_t id;
  CfType type;
  std::vector<std::pair<int, FilePtr>> files;
  uint64_t flushed_sequence = 0;
};
struct CheckpointState {
  std::vector<CfCheckpointState> column_families;
  uint64_t last_sequence = 0;
  uint64_t next_file_number = 0;
  uint64_t min_log_number = 0;
};

// Folded state of a MANIFEST replay.
struct RecoveryState {
  CfMap column_families;
  MergeOperatorMap merge_operators;
  std::shared_ptr<sst::TableCache> table_cache;
  std::unordered_map<uint64_t, DigestCheckpoint> digest_checkpoints;
  uint64_t last_sequence = 0;
  uint64_t next_file_number = 1;
  uint64_t min_log_number = 0;
  uint64_t records = 0;  // MANIFEST records replayed
};

// Reads every record of the MANIFEST at `path` and folds it into `state`. A torn trailing record
// cut short by the end of the file is tolerated (reported through *torn_tail_end: the offset
// after the last complete record). Any other damage fails with Corruption naming the file and
// the offset: damage followed by valid records, a damaged record whose bytes are all present,
// and a torn tail whose cut would start at offset 0. File changes for a column family that is
// not (or no longer) in the map are skipped with a warning.
DbStatus replay_manifest(const std::string& path, RecoveryState& state, std::optional<uint64_t>* torn_tail_end);

class VersionSet {
 public:
  // Opens the version set of a database (creating a fresh one in an empty directory).
  static DbResult<std::shared_ptr<VersionSet>> recover(const VersionSetPaths& paths,
                                                       std::shared_ptr<sst::TableCache> table_cache,
                                                       const MergeOperatorMap& merge_operators);

  VersionSet(const VersionSet&) = delete;
  VersionSet& operator=(const VersionSet&) = delete;

  // --- column families ---
  DbStatus create_column_family(CfPtr cf, PublishedCfMap* slot);
  DbResult<CfPtr> drop_column_family(uint32_t id, PublishedCfMap* slot);
  // A free id: the node-local band first, then above every id in use. Ids in use are skipped;
  // fails when no id is left.
  DbResult<uint32_t> allocate_cf_id();
  static uint32_t next_local_cf_id(const CfMap& map);
  DbResult<CfPtr> column_family(uint32_t id) const;
  CfPtr try_column_family(uint32_t id) const;
  bool is_graph_cf(uint32_t id) const;
  std::vector<CfPtr> list_column_families() const;
  std::vector<uint32_t> column_family_ids() const;
  std::unordered_set<uint64_t> live_file_numbers() const;
  CheckpointState checkpoint_state() const;
  uint64_t graph_covered_raft_index(uint32_t id) const;
  std::optional<uint64_t> lookup_flush_evidence(uint32_t id, uint64_t shard) const;
  std::optional<DigestCheckpoint> digest_checkpoint(uint64_t shard) const;
  CfMap cf_map() const;

  // --- installing edits ---
  // Appends the edits to the MANIFEST (fsync when `sync`), then installs them. After a MANIFEST
  // failure every later call fails with the same error until the database is reopened.
  DbStatus log_and_apply(std::vector<VersionEdit> edits, bool sync);
  DbStatus sync_manifest();
  // One edit without sync, installed only when `precheck` accepts the column family's current
  // version; the check and the install happen under the same lock, so nothing can remove the
  // files the check saw in between. The check's error is returned unchanged.
  DbStatus log_and_apply_checked(VersionEdit edit, const std::function<DbStatus(const Version&)>& precheck);
  static VersionEdit build_sst_install_edit(uint32_t cf_id, uint8_t cf_type, uint64_t file_number,
                                            const std::string& path, uint64_t num_entries, uint64_t file_size,
                                            std::string smallest, std::string largest,
                                            std::optional<uint64_t> min_log_number);
  DbStatus record_flush_evidence(uint32_t cf_id, uint8_t cf_type, uint64_t shard, uint64_t index);
  // The error that made the MANIFEST unusable, if any.
  std::optional<std::string> manifest_failure() const;
  // Set once a MANIFEST append, flush or sync failed; the database refuses writes from then on.
  bool manifest_failed() const { return manifest_failed_.load(std::memory_order_acquire); }

  // --- compaction registration ---
  bool try_register_compaction(const CompactionPlan& plan);
  void finish_compaction(const CompactionPlan& plan);
  std::unordered_set<uint64_t> files_being_compacted(uint32_t cf_id) const;
  std::vector<StaleCompaction> stale_compactions(std::chrono::steady_clock::duration min_age) const;
  bool force_clear_compaction(uint32_t cf_id, const std::vector<uint64_t>& file_numbers);
  size_t clear_orphaned_being_compacted(uint32_t cf_id);

  // --- counters ---
  uint64_t next_file_number() const { return next_file_number_.load(std::memory_order_acquire); }
  // Takes a new file number.
  uint64_t new_file_number() { return next_file_number_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t last_sequence() const { return last_sequence_.load(std::memory_order_acquire); }
  uint64_t min_log_number() const { return min_log_number_.load(std::memory_order_acquire); }
  std::atomic<uint64_t>& allocated_sequence() { return allocated_sequence_; }
  std::atomic<uint64_t>& visible_sequence() { return visible_sequence_; }
  uint32_t next_cf_id() const;
  uint32_t next_local_cf_id() const;
  bool recovery_inconsistent() const { return recovery_inconsistent_.load(std::memory_order_acquire); }

  const VersionSetPaths& paths() const { return paths_; }
  // Tests: swap in a MANIFEST writer over another file (for example one that fails).
  void replace_manifest_for_testing(std::unique_ptr<ManifestWriter> w) {
    std::lock_guard lk(mu_);
    manifest_ = std::move(w);
  }
  const std::shared_ptr<sst::TableCache>& table_cache() const { return table_cache_; }

 private:
  VersionSet(VersionSetPaths paths, std::shared_ptr<sst::TableCache> table_cache);
  DbStatus sticky_check() const;  // requires mu_
  DbStatus fail_manifest(DbError e);  // requires mu_
  // Appends (and fsyncs) one column-family edit; requires mu_.
  DbStatus write_cf_edit(const VersionEdit& e);
  DbStatus log_and_apply_locked(std::vector<VersionEdit> edits, bool sync);  // requires mu_

  VersionSetPaths paths_;
  std::shared_ptr<sst::TableCache> table_cache_;
  std::atomic<uint64_t> next_file_number_{1};
  std::atomic<uint64_t> last_sequence_{0};
  std::atomic<uint64_t> allocated_sequence_{0};
  std::atomic<uint64_t> visible_sequence_{0};
  std::atomic<uint64_t> min_log_number_{0};
  std::atomic<bool> recovery_inconsistent_{false};

  mutable std::mutex digest_mu_;
  std::unordered_map<uint64_t, DigestCheckpoint> digest_checkpoints_;

  mutable std::mutex mu_;
  std::unique_ptr<ManifestWriter> manifest_;
  std::optional<std::string> manifest_failure_;
  std::atomic<bool> manifest_failed_{false};
  std::vector<CompactionRegistration> registrations_;
  CfMap cfs_;
  uint64_t next_cf_id_ = 2;  // may reach 2^32: then every id above the band has been handed out
  uint32_t next_local_cf_id_ = 2;
};

// Clears the restored shard's range in each listed column family (unknown ids are skipped) with
// `clear` (id, is-graph); every family is attempted, and the result is true only when every call
// succeeded.
bool clear_cfs_for_restore(const VersionSet& vs, const PublishedCfMap& published, const std::vector<uint32_t>& ids,
                           const std::function<bool(uint32_t id, bool is_graph)>& clear);

}  // namespace corvane::engine::version

#pragma once
// DbImpl: the local LSM database of a shard behind the Db interface. Writes go through the
// write-ahead log (when the database keeps one) and a group commit into the memtables; full
// memtables are flushed to level-0 table files by the background worker and installed with
// synced MANIFEST edits; reads merge memtables and the current version of each column family.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/merge_operator.h"
#include "db/options.h"
#include "db/wal_file.h"
#include "engine/background/background_worker.h"
#include "engine/background/compaction_pools.h"
#include "engine/compaction/host.h"
#include "engine/batch/written_keys.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"
#include "engine/wal/pending_unlink.h"
#include "engine/wal/wal_rotation.h"

namespace corvane::db {

using engine::MemTable;
using engine::MemTableSet;
using engine::ShardNote;

// Result of applying a batch without the log.
struct ApplyOutcome {
  enum class Kind : uint8_t { Plain, ConditionHeld, ConditionFailed };
  Kind kind = Kind::Plain;
  std::optional<Bytes> prev_value;
  uint64_t sequence = 0;  // first sequence of the batch (ConditionHeld)
  bool prev_found = false;
  uint64_t prev_seq = 0;  // ConditionFailed
};

// Value logs of graph partitions, behind an interface until the vector store provides them.
class ValueLog {
 public:
  virtual ~ValueLog() = default;
  virtual void note_deleted(uint64_t id) = 0;
};
class ValueLogRegistry {
 public:
  virtual ~ValueLogRegistry() = default;
  // The open value log of (cf, partition), if any; never opens one.
  virtual std::shared_ptr<ValueLog> get(uint32_t cf_id, std::optional<uint32_t> partition) = 0;
  struct SyncCounts {
    uint64_t synced = 0;
    uint64_t failed = 0;
  };
  // Syncs every open value log, logging each failure.
  virtual SyncCounts sync_all() { return {}; }
};
// Moves vectors of a graph batch into the value log; returns a replacement batch or none.
using VectorOffload = std::function<DbResult<std::optional<WriteBatch>>(uint64_t version, const WriteBatch& batch)>;

// Storage statistics of one column family.
struct CfStats {
  std::string cf_name;
  uint64_t memtable_memory_bytes = 0;
  uint64_t memtable_entry_count = 0;
  uint64_t sst_file_count = 0;
  uint64_t sst_total_bytes = 0;
  uint64_t sst_entry_count = 0;
  uint64_t gsst_file_count = 0;
  uint64_t gsst_total_bytes = 0;
  uint64_t vlog_file_count = 0;
  uint64_t vlog_total_bytes = 0;
  uint32_t cf_id = 0;
  uint8_t cf_type = 0;
};

struct CheckpointOptions {
  std::optional<std::string> parent_dir;
  bool incremental = false;
  bool flush_first = false;
};

// Description of a finished checkpoint.
struct CheckpointInfo {
  std::string path;
  uint64_t last_sequence = 0;
  uint64_t file_count = 0;
  uint64_t bytes_copied = 0;
};

class DbImpl;

// What a flush records beside its files, in the same version edit: the lowest log segment still
// needed, and the sequence up to which every logged write of the family is in table files.
struct FlushMarks {
  std::optional<uint64_t> min_log_number;
  uint64_t flushed_sequence = 0;
  void apply_to(engine::version::VersionEdit& edit) const {
    edit.min_log_number = min_log_number;
    if (flushed_sequence != 0) edit.flushed_sequence = flushed_sequence;
  }
};

// The flush of graph column families, installed by graph storage: writes the rows of frozen
// memtables of one graph column family as graph table files, a key-value table and a new
// delete-source file, and installs them with one synced version edit carrying the marks
// (FlushMarks::apply_to). It leaves the memtables in the memtable set; the database releases
// them once the flush succeeds. On failure they stay frozen for a later flush.
class GraphFlusher {
 public:
  virtual ~GraphFlusher() = default;
  virtual DbStatus flush(DbImpl& db, const ColumnFamilyHandle& cf,
                         const std::vector<std::shared_ptr<MemTable>>& memtables, const FlushMarks& marks) = 0;
};

// A lock for critical sections of a few instructions taken by many threads: it spins, then
// yields, and never puts a thread to sleep, so a holder is not held up by a wake-up.
class SpinMutex {
 public:
  void lock() {
    for (int i = 0; flag_.exchange(true, std::memory_order_acquire); ++i) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (i < 16) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() { return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

class DbImpl final : public Db,
                     public engine::compaction::CompactionHost,
                     public std::enable_shared_from_this<DbImpl> {
 public:
  struct OpenArgs {
    // Used as given when present; otherwise the options file of the directory (if any) is laid
    // over the defaults.
    std::optional<DbOptions> options;
    engine::version::MergeOperatorMap merge_operators;
    std::shared_ptr<ValueLogRegistry> vlogs;
    VectorOffload offload;
    // Starts the background compaction paused (tests and tools).
    bool compaction_paused = false;
  };
  static DbResult<std::shared_ptr<DbImpl>> open(const std::string& path, OpenArgs args);
  static DbResult<std::shared_ptr<DbImpl>> open(const std::string& path) { return open(path, OpenArgs{}); }
  ~DbImpl() override;

  // --- Db ---
  DbResult<uint32_t> create_column_family_with_id(uint32_t id, const std::string& name, const CfOptions& options,
                                                  uint8_t type) override;
  DbResult<ColumnFamilyHandle> create_column_family_with_type(const std::string& name, const CfOptions& options,
                                                              uint8_t type) override;
  DbStatus drop_column_family(uint32_t id) override;
  std::optional<uint32_t> cf_id_by_name(const std::string& name) override;

  DbStatus put(uint32_t cf, std::string_view key, std::string_view value) override;
  DbStatus put_with_ttl(uint32_t cf, std::string_view key, std::string_view value, uint64_t expire_at) override;
  DbStatus del(uint32_t cf, std::string_view key) override;
  DbStatus write(WriteBatch batch) override;
  DbResult<ConditionalOutcome> conditional_write(WriteBatch batch) override;
  DbResult<std::pair<std::optional<Bytes>, uint64_t>> get_with_seq(uint32_t cf, std::string_view key) override;
  DbStatus merge(uint32_t cf, std::string_view key, std::string_view operand) override;

  DbResult<std::optional<Bytes>> get(uint32_t cf, std::string_view key) override;
  DbResult<std::optional<Bytes>> get_at(uint32_t cf, std::string_view key, uint64_t sequence) override;
  DbResult<std::vector<std::optional<Bytes>>> multi_get(uint32_t cf, const std::vector<Bytes>& keys) override;
  std::unique_ptr<DbIterator> iter(uint32_t cf, std::optional<uint64_t> snapshot) override;
  std::vector<std::pair<Bytes, Bytes>> memtable_prefix_scan(uint32_t cf, std::string_view prefix) override;
  MemLookup get_from_memtables(uint32_t cf, std::string_view key) override;
  std::optional<uint64_t> max_seq_in_memtables(uint32_t cf, std::string_view key) override;
  DbResult<std::optional<uint64_t>> max_seq_in_ssts(uint32_t cf, std::string_view key) override;
  uint64_t latest_sequence() const override;

  DbStatus flush(uint32_t cf) override;
  uint64_t snapshot() override;
  void release_snapshot(uint64_t sequence) override;
  uint64_t oldest_snapshot() const override;
  DbStatus flush_memtable(std::shared_ptr<MemTable> memtable) override;
  std::shared_ptr<const ColumnFamilyMap> column_families() const override;

  std::vector<std::pair<uint64_t, std::shared_ptr<engine::sst::Table>>> graph_sst_readers(uint32_t cf) override;
  std::set<uint64_t> graph_sst_files(uint32_t cf) override;
  std::set<uint64_t> graph_sst_files_of_subindex(uint32_t cf, std::optional<uint32_t> sub) override;
  DbResult<std::optional<Bytes>> graph_sst_get(uint32_t cf, std::string_view key) override;
  DbResult<std::vector<std::optional<Bytes>>> graph_sst_multi_get(uint32_t cf, const std::vector<Bytes>& keys) override;
  DbStatus scan_prefix(uint32_t cf, std::string_view prefix, const PrefixCallback& callback) override;
  void register_graph_flush_config(const std::string& group, GraphFlushConfig config) override;
  void register_graph_flush_hooks(const std::string& group, GraphFlushHook first, GraphFlushHook second) override;
  void close() override;

  // --- local database ---
  DbResult<ColumnFamilyHandle> cf_handle(uint32_t id) const;
  std::shared_ptr<const engine::version::Version> current_version(uint32_t id) const;
  // Applies a batch without the log (replicated batches, WAL replay).
  DbResult<ApplyOutcome> apply_batch(WriteBatch batch, std::optional<ShardNote> note = std::nullopt);
  // Applies a batch committed at a Raft index: value-log delete marks, vector offload, apply,
  // applied markers.
  DbResult<ApplyOutcome> apply_batch_no_wal_at(WriteBatch batch, uint64_t index, std::optional<uint64_t> shard);
  DbStatus force_flush_cfs(const std::set<uint32_t>& ids);
  // Shutdown path: flushes every column family until no memtable holds data, syncs the value
  // logs and closes the database (also after a failed flush, which is logged and returned).
  // While it runs, key-value flushes neither request compactions nor flush graph column
  // families along. Does nothing once the database is closed.
  DbStatus flush_before_close();

  // --- graph column families (db_flush.cpp) ---
  std::shared_ptr<const std::set<uint32_t>> graph_cf_ids() const override;
  void set_graph_flusher(std::shared_ptr<GraphFlusher> flusher);
  // Flushes frozen memtables of one graph column family (the family of the first) through the
  // graph flusher and releases them. Memtables that another flush released already are left
  // out; memtables without entries are released without a flush. Without a graph flusher a
  // flush that has rows fails with Unavailable and the memtables stay frozen.
  DbStatus graph_flush(const std::vector<std::shared_ptr<MemTable>>& memtables);
  // Freezes the active memtable of a graph column family and flushes it right away, between the
  // group's flush hooks. Failures are logged, never returned.
  void piggyback_graph_flush(uint32_t cf);
  // Graph column families whose active memtable holds at least CORVANE_GRAPH_MIN_FLUSH_BYTES
  // (default 16 MiB) or has held entries for CORVANE_GRAPH_MAX_FLUSH_DELAY_SECS (default 60).
  std::vector<uint32_t> due_graph_flush_cfs();
  // Empties a graph column family (before a snapshot restore): flushes it, then removes every
  // table file from its version and resets its delete source, in one synced MANIFEST edit. The
  // removed files stay on disk until the start-up sweep.
  DbStatus truncate_graph_cf(uint32_t cf);

  // The compaction scan (reason "startup", "startup-retry" or "tick"); returns the graph column
  // families that reached the level-0 trigger but wait for their flush configuration.
  uint64_t schedule_compaction_scan(const std::string& reason);
  // Writes a self-contained copy of the database into `dir`, which must not exist or be empty,
  // and must lie outside the database root.
  DbResult<CheckpointInfo> create_checkpoint(const std::string& dir, const CheckpointOptions& options);
  // Per-column-family storage statistics; never fails.
  std::vector<CfStats> collect_cf_stats();
  // Bytes written to table files since open, by flushes and by installed compactions (trivial
  // moves write nothing).
  struct TableWriteStats {
    uint64_t flush_bytes = 0, flushes = 0;
    uint64_t compaction_bytes = 0, compactions = 0;
  };
  TableWriteStats table_write_stats() const;
  void note_flush_written(uint64_t bytes);
  void note_compaction_written(uint64_t bytes);
  // File numbers held by checkpoints being written.
  std::set<uint64_t> checkpoint_pinned_files() const;
  DbStatus switch_memtable_if_full(uint32_t id);
  // Wakes writers stalled on level 0; compaction calls it after installing a result.
  void notify_compaction_applied();
  // Orphan table files (on disk, named by no version) are moved to "quarantine".
  uint64_t quarantine_orphans();
  // Checks the whole-file hash of every live table file; returns the numbers of corrupt ones.
  DbResult<std::vector<uint64_t>> verify_table_hashes();

  engine::background::BackgroundWorker& background() { return *bg_; }
  const std::shared_ptr<engine::version::VersionSet>& version_set() const { return vs_; }
  MemTableSet& memtables() { return *mem_; }
  const DbPaths& paths() const { return paths_; }
  const DbOptions& options() const { return *options_; }
  const CompactionStyle& compaction_style() const { return *compaction_style_; }
  engine::WriteNotifier& write_notifier() { return notifier_; }
  bool has_wal() const { return wal_ != nullptr; }
  // The text of the sticky WAL error, if the log became unusable.
  std::optional<std::string> wal_failure() const;
  uint64_t uncompacted_l0_files(uint32_t cf) const;

  // --- compaction (db_compaction.cpp) ---
  std::shared_ptr<engine::version::VersionSet> compaction_version_set() const override { return vs_; }
  std::vector<uint64_t> snapshot_sequences() const override;
  engine::compaction::CompactionSettings compaction_settings() const override;
  engine::compaction::ApplyContext compaction_apply_context() override;
  bool compaction_host_closed() const override { return closed_.load(); }
  uint64_t sweep_obsolete_files() override { return pending_unlink_.sweep(); }
  bool compaction_paused() const override { return bg_ && bg_->compaction_paused(); }
  engine::compaction::Level0Triggers level0_triggers() const override;
  bool graph_flush_config_registered(uint32_t cf_id) const override;
  void sync_value_logs() override;
  const std::shared_ptr<engine::background::CompactionPools>& compaction_pools() const { return compaction_pools_; }

 private:
  struct GroupWriter;
  struct GroupApply;
  struct ReadCtx;
  DbImpl() = default;

  DbStatus open_impl(const std::string& path, OpenArgs& args);
  DbStatus replay_wal(const std::vector<std::pair<uint64_t, std::string>>& segments);
  // Puts the entries of a logged batch back under their own sequences (first, first + 1, ...),
  // leaving out those at or below their family's flushed sequence and those of families that
  // no longer exist. Returns whether any entry went in.
  DbResult<bool> replay_sequenced(const WriteBatch& batch, uint64_t first, const std::map<uint32_t, uint64_t>& flushed);

  // write path
  DbStatus solo_write(WriteBatch& batch);
  DbStatus queued_write(const WriteBatch& batch);
  DbStatus lead_group(GroupWriter& self, std::unique_lock<SpinMutex>& lk);
  // The first writers of the queue, at most one group's worth (under wq_mu_).
  std::vector<GroupWriter*> collect_group() const;
  // Writes one group (self: the leader's own writer, or null for a group led on behalf of
  // others) and completes its members; sets own to the leader's result. Returns the next group
  // when the leader keeps the flag to lead it, else nothing.
  std::vector<GroupWriter*> run_group(const std::vector<GroupWriter*>& group, GroupWriter* self, bool may_chain,
                                      DbStatus& own);
  void insert_member(GroupWriter& w);
  void help_apply(GroupApply& work);
  void retire_group(size_t n);
  void fail_write_group(const std::vector<GroupWriter*>& group, GroupWriter* self, const DbError& error);
  void wake_sleepers();
  void release_leader();
  bool try_take_leader();
  void take_leader_spinning();
  // One batch for the log: its first sequence and native entries.
  struct LogRecord {
    uint64_t first_seq = 0;
    std::string_view rep;
  };
  DbStatus wal_append(const std::vector<LogRecord>& records, bool sync);
  // The sticky MANIFEST failure, if any, as the error every write returns.
  DbStatus manifest_check() const;
  bool holds_leader() const;
  void drop_leader_flag();
  // Runs fn while no logged write is between taking its sequences and inserting them: with a
  // log, under the leader flag (taken here unless this thread holds it). Every memtable freeze
  // goes through here, so a logged write always lands in a memtable that became active before
  // its sequences were taken, and the flushed-sequence mark of a flush never passes a logged
  // write that is not in a table file yet.
  template <class F>
  auto with_logged_writes_paused(F&& fn) {
    if (!wal_ || holds_leader()) return fn();
    take_leader_spinning();
    struct Release {
      DbImpl* db;
      ~Release() { db->release_leader(); }
    } release{this};
    return fn();
  }
  // The flushed-sequence mark of column family cf once `flushing` is in table files: every
  // sequence below the oldest one any other memtable of cf may hold.
  uint64_t flushed_sequence_after(uint32_t cf, const std::vector<std::shared_ptr<MemTable>>& flushing) const;
  DbStatus unknown_cf_check(const WriteBatch& batch) const;
  uint64_t allocate_sequences(uint64_t n);
  void raise_visible(uint64_t seq);
  // Inserts a batch whose condition (if any) was settled. first_seq: sequences given out by the
  // caller, which then has made room already.
  DbResult<uint64_t> apply_unconditional(const WriteBatch& batch, bool whole_batch_room, std::optional<ShardNote> note,
                                         std::optional<uint64_t> first_seq = std::nullopt);

  // Creates column family `id` in the version set and the memtable set; the caller holds cf_create_mu_.
  DbResult<ColumnFamilyHandle> install_column_family(uint32_t id, const std::string& name, const CfOptions& options,
                                                     uint8_t type);

  // write room
  uint64_t cached_backlog();
  bool room_is_plain(uint32_t cf, const MemTable& active, uint64_t incoming);
  DbStatus make_room_for_write(uint32_t cf, uint64_t incoming);
  DbStatus make_room_for_batch(const std::map<uint32_t, uint64_t>& charges);
  DbStatus switch_memtable(uint32_t cf);
  DbStatus wait_for_memtable_room(uint32_t cf);
  uint64_t backlogged_cfs() const;

  // reads
  DbResult<std::optional<Bytes>> read_at(uint32_t cf, std::string_view key, uint64_t seq);
  DbResult<std::pair<std::optional<Bytes>, uint64_t>> current_state(uint32_t cf, std::string_view key);
  DbResult<WriteBatch> evaluate_condition(uint32_t cf, std::string_view key, const WriteBatch& batch,
                                          const std::optional<Bytes>& value, uint64_t seq);
  DbStatus scan_live(uint32_t cf, std::string_view prefix, uint64_t seq,
                     const std::function<void(std::string_view, std::string_view)>& out);

  // flush
  DbStatus flush_one(const std::shared_ptr<MemTable>& memtable);
  // Writes and installs one key-value memtable under its family's flush lock; false when another
  // flush had released it already.
  DbResult<bool> flush_kv_locked(const std::shared_ptr<MemTable>& memtable);
  // After a key-value flush (unless flushing before close): the level-0 compaction request and
  // the piggyback flush of due graph column families.
  void after_kv_flush(uint32_t cf);
  // The memtables of `memtables` still frozen (queued or picked) in family cf.
  std::vector<std::shared_ptr<MemTable>> still_frozen(uint32_t cf,
                                                      const std::vector<std::shared_ptr<MemTable>>& memtables) const;
  // One more sequence for a fresh memtable: the allocated counter advanced, the visible raised.
  uint64_t reserve_sequence();
  void schedule_flush(uint32_t cf, std::vector<std::shared_ptr<MemTable>> memtables);
  std::shared_ptr<std::mutex> cf_flush_mutex(uint32_t cf);
  // The lowest WAL segment still needed by memtables other than `flushing`; none when unknown.
  std::optional<uint64_t> needed_log_number(const std::vector<std::shared_ptr<MemTable>>& flushing) const;
  uint64_t wal_marker() const;
  void remove_flushed_segments_at_open(uint64_t min_log_number,
                                       const std::vector<std::pair<uint64_t, std::string>>& segments);

  // Read-side caches: every reader keeps, per thread, the column-family map and the current
  // version of the families it reads, and re-loads them only when their generation moved.
  // Both return the calling thread's cached copy, valid until its next call: reads borrow it
  // without touching the shared reference count.
  const std::shared_ptr<const ColumnFamilyMap>& cached_cf_map() const;
  const std::shared_ptr<const engine::version::Version>& cached_version(const ColumnFamilyHandle& cf) const;
  void bump_cf_map_generation() { cf_map_gen_.fetch_add(1, std::memory_order_acq_rel); }
  const uint64_t db_id_ = next_db_id();
  static uint64_t next_db_id();
  std::atomic<uint64_t> cf_map_gen_{1};

  DbPaths paths_;
  std::shared_ptr<const DbOptions> options_;
  std::shared_ptr<const CompactionStyle> compaction_style_;
  std::shared_ptr<engine::sst::BlockCache> block_cache_;
  std::shared_ptr<const engine::sst::FilterPolicy> filter_policy_;
  std::shared_ptr<engine::sst::TableCache> table_cache_;
  std::shared_ptr<engine::version::VersionSet> vs_;
  engine::version::PublishedCfMap cf_slot_;
  std::unique_ptr<MemTableSet> mem_;
  std::unique_ptr<engine::WalRotation> wal_;
  std::unique_ptr<engine::background::BackgroundWorker> bg_;
  engine::PendingUnlink pending_unlink_;
  engine::WriteNotifier notifier_;
  std::shared_ptr<ValueLogRegistry> vlogs_;
  VectorOffload offload_;
  bool replaying_ = false;

  // WAL segment files by path, for discarding a failed group's bytes.
  mutable std::mutex wal_files_mu_;
  std::map<std::string, WalFile*> wal_files_;
  mutable std::mutex wal_error_mu_;
  std::optional<std::string> wal_sticky_;
  std::atomic<bool> wal_broken_{false};
  // The current segment's writer and the file under it, as last looked up (leader flag only).
  std::shared_ptr<engine::LogWriter> wal_writer_cache_;
  WalFile* wal_file_cache_ = nullptr;

  // group commit; the words every writer reads or changes sit on cache lines of their own
  alignas(64) std::atomic<bool> leader_{false};
  alignas(64) std::atomic<uint64_t> waiting_{0};
  alignas(64) SpinMutex wq_mu_;
  std::deque<GroupWriter*> wq_;
  std::atomic<GroupWriter*> wq_head_{nullptr};  // wq_.front(), or null; changed under wq_mu_
  // Sleeping writers wait on wake_word_; every group end bumps it and wakes them all at once.
  alignas(64) std::atomic<uint32_t> wake_word_{0};
  std::atomic<uint32_t> sleepers_{0};

  // write room
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  std::atomic<uint64_t> room_checks_{0};
  mutable std::atomic<uint64_t> backlog_cache_{0};
  std::mutex flush_sched_mu_;

  std::mutex cf_create_mu_;
  mutable std::mutex flush_mutexes_mu_;
  std::map<uint32_t, std::shared_ptr<std::mutex>> flush_mutexes_;

  mutable std::mutex snapshots_mu_;
  std::map<uint64_t, uint64_t> snapshots_;

  mutable std::mutex graph_mu_;
  std::map<std::string, GraphFlushConfig> graph_configs_;
  std::map<std::string, std::pair<GraphFlushHook, GraphFlushHook>> graph_hooks_;
  std::shared_ptr<GraphFlusher> graph_flusher_;  // under graph_mu_

  struct CheckpointPin {
    std::set<uint64_t> numbers;
    std::vector<std::shared_ptr<const engine::sst::FileMetaData>> files;
  };
  struct FileCounts {
    uint64_t version_counter = 0;
    uint64_t sst_files = 0, sst_bytes = 0, entries = 0, gsst_files = 0, gsst_bytes = 0;
  };
  std::mutex stats_mu_;
  std::map<uint32_t, FileCounts> file_counts_;
  std::atomic<uint64_t> flush_bytes_written_{0}, flushes_written_{0};
  std::atomic<uint64_t> compaction_bytes_written_{0}, compactions_written_{0};
  mutable std::mutex pins_mu_;
  std::vector<std::shared_ptr<CheckpointPin>> pins_;

  std::atomic<bool> closed_{false};
  std::shared_ptr<engine::background::CompactionPools> compaction_pools_;
  // Starts the compaction pools and routes the worker's compaction requests to them.
  void start_compaction_pools();
  // The start-up scan, the tick and the auto-tuner.
  void start_compaction_threads();
  // Stops the compaction pools and joins the tick and tuner threads (after closed_ is set).
  void stop_compaction();
  std::vector<std::thread> compaction_threads_;
  std::atomic<bool> pre_close_flushing_{false};
};

}  // namespace corvane::db

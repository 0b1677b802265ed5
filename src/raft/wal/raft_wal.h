#pragma once
// RaftWal: one durable Raft log in one directory, shared by every Raft group (shard) that writes
// into it.
//
// The log is a run of segment files ("000001.log", ...), each a block log whose records are the
// records of record.h. Writers frame records into one staging buffer under a short lock; each
// record (or run of entries) gets the next write sequence number. submit() hands the staged
// bytes to the I/O thread, which appends them to the active segment and flushes the file once
// per batch (group commit); wait_durable() blocks until a number is covered by a flush or has
// failed. A segment that reaches the size limit is sealed and a new one started; every shard's
// latest hard state is carried into the new segment, and sealed segments that no shard needs
// any more are deleted. Per-shard floors (the index at and below which a shard's records are
// released) live in truncate records, in "FLOORS" and in memory.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_writer.h"
#include "io/file_system.h"
#include "raft/wal/floor_manifest.h"
#include "raft/wal/record.h"

namespace corvane::raft::wal {

inline constexpr uint64_t kDefaultSegmentBytes = 64ull * 1024 * 1024;
inline constexpr uint64_t kMinSegmentBytes = 1024 * 1024;
inline constexpr size_t kStagingCapacity = 4 * 1024 * 1024;
inline constexpr size_t kMinPooledCapacity = 64 * 1024;
inline constexpr size_t kMaxPooledBuffers = 4;
inline constexpr uint64_t kReleaseAll = UINT64_MAX;

inline constexpr const char* kWaitFailedText = "raft WAL I/O failed: entries could not be durably synced";
inline constexpr const char* kWriterDeadText =
    "WAL writer dead, restart required: raft WAL writer could not be re-established after an I/O error";

// Per-shard bookkeeping of one segment.
struct SegmentMaps {
  std::unordered_map<uint64_t, uint64_t> max_index;       // last entry index of the shard here
  std::unordered_map<uint64_t, uint64_t> max_term;        // term of that entry
  std::unordered_map<uint64_t, uint64_t> truncate_floor;  // highest truncate index here
  std::unordered_map<uint64_t, uint64_t> truncate_term;   // term given with it
};

struct SealedSegment {
  std::string path;
  uint64_t number = 0;
  uint64_t bytes = 0;
  SegmentMaps maps;
};

// What reading one segment file found.
struct SegmentScan {
  SegmentMaps maps;
  std::unordered_map<uint64_t, HardState> hard_states;
  bool exists = false;
  uint64_t file_length = 0;
  // End of the last whole record: everything after it is not part of the log.
  uint64_t valid_length = 0;
  engine::ReaderEnd end = engine::ReaderEnd::kEndOfFile;
  bool any_record = false;
};

// The durable Raft state of one shard as a replay rebuilds it.
struct ShardReplay {
  HardState hard_state;
  uint64_t floor_index = 0;
  uint64_t floor_term = 0;
  uint64_t commit_index = 0;
  // The log above the floor: indexes floor_index + 1, floor_index + 2, ... without a hole.
  std::vector<LogEntry> entries;
  // One per entry: 2 empty payload, 1 payload starting with 1 or 2, 0 otherwise.
  std::vector<uint8_t> entry_kinds;
  // Set when the shard's records skip an index: the end of the contiguous prefix that was kept.
  // The shard's log past it is unknown, so the shard must open as state-suspect.
  std::optional<uint64_t> gap_after;

  bool state_suspect() const { return gap_after.has_value(); }
};
using ReplayMap = std::map<uint64_t, ShardReplay>;

// "000007.log"; numbers above 999999 get more digits.
std::string segment_file_name(uint64_t number);
// The number of a segment file name, or none for any other name.
std::optional<uint64_t> parse_segment_file_name(std::string_view name);

// Reads one segment: its per-shard maps and hard states, and where its valid records end.
// A missing file gives an empty scan (exists false).
engine::DbResult<SegmentScan> scan_segment(io::FileSystem* fs, const std::string& path);
// (valid length, stopped on damage or a torn record).
engine::DbResult<std::pair<uint64_t, bool>> segment_valid_prefix(io::FileSystem* fs, const std::string& path);

struct OpenOptions {
  io::FileSystem* fs = nullptr;  // the POSIX file system when null
  // With no_io_thread and fsync on: submit() writes in line, and records become durable only
  // when the owner calls sync_now() (or waits on a number). For a deterministic single-threaded
  // owner such as a simulator.
  bool owner_syncs = false;
};

class RaftWal {
 public:
  // Opens (creating when needed) the log in `dir`: repairs the active segment's torn tail,
  // loads the floors, summarises every segment, re-appends every shard's hard state and makes
  // it durable, and runs one collection pass. `no_io_thread` needs `no_fsync`.
  static engine::DbResult<std::shared_ptr<RaftWal>> open(const std::string& dir, bool no_fsync, bool no_io_thread,
                                                          OpenOptions options = {});
  ~RaftWal();
  RaftWal(const RaftWal&) = delete;
  RaftWal& operator=(const RaftWal&) = delete;

  // ---- writing ---------------------------------------------------------------------------
  // Frames one complete record; nothing reaches a file before submit().
  engine::DbResult<uint64_t> append_record(std::string_view record);
  // Frames the entries (non-empty, index order) as runs of one class each; returns the number
  // of the last run.
  engine::DbResult<uint64_t> append_entries(uint64_t shard_id, std::span<const LogEntry> entries);
  engine::DbResult<uint64_t> append_entries(uint64_t shard_id, std::span<const EntryView> entries);
  // Frames a hard-state record and records it as the shard's latest in the same step, so that
  // a concurrent rotation carries it forward whichever segment the record lands in.
  engine::DbResult<uint64_t> append_hard_state(uint64_t shard_id, const HardState& hs);
  // Hands everything staged so far to the writer; the returned number covers it.
  uint64_t submit();
  // Blocks until `seq` is durable, or fails with kWaitFailedText / kWriterDeadText.
  engine::DbStatus wait_durable(uint64_t seq);
  // Owner-synced mode: flushes everything written so far and settles the numbers it covers (a
  // failed flush fails them and cuts the segment back to the last flushed length). A no-op in
  // the other modes.
  engine::DbStatus sync_now();
  // The non-blocking form of wait_durable for callers that must not block their thread: `done`
  // runs exactly once, on the caller's thread when the outcome is already known, otherwise on
  // the thread that settles it (the I/O thread, or a submitting thread in the in-line mode).
  // Like wait_durable, a failure is reported only after the writer has been re-established, so
  // that an append made in answer to it is not failed by the re-open.
  void notify_durable(uint64_t seq, std::function<void(engine::DbStatus)> done);
  // append_hard_state, submit, wait_durable, maybe_rotate.
  engine::DbStatus persist_hard_state(uint64_t shard_id, const HardState& hs);
  // Appends a commit-index record and submits it without waiting.
  engine::DbStatus persist_commit_index(uint64_t shard_id, uint64_t commit_index);
  // Raises the shard's floor: a durable truncate record, a "FLOORS" record when the floor rose,
  // the in-memory marker, then a collection pass.
  engine::DbStatus persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term);
  // Starts the next segment when the active one is full. Failures are logged, never returned.
  void maybe_rotate();
  // Writes a shard's live tail (entries marker + 1 ...) again into the active segment so that
  // older segments stop holding it.
  engine::DbStatus rewrite_tail(uint64_t shard_id, uint64_t marker, uint64_t marker_term,
                                std::span<const LogEntry> entries, const HardState& hs, uint64_t commit_index);

  // ---- reading ---------------------------------------------------------------------------
  engine::DbResult<ReplayMap> replay();

  // ---- floors, queries and cleanup ---------------------------------------------------------
  FloorMap floors_snapshot() const;
  std::unordered_map<uint64_t, uint64_t> marker_snapshot() const;
  std::set<uint64_t> shards_with_entries() const;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> wal_max_by_shard() const;
  std::pair<uint64_t, uint64_t> last_index_term(uint64_t shard_id) const;
  bool pins_sealed_segment(uint64_t shard_id) const;
  bool pins_beyond_limit(uint64_t shard_id, uint64_t max_pinned) const;
  size_t cleanup_idle_shards(const std::unordered_map<uint64_t, uint64_t>& durable, uint64_t threshold, bool dry_run);
  size_t cleanup_stale_suffix(const std::unordered_map<uint64_t, uint64_t>& last_index,
                              const std::unordered_map<uint64_t, uint64_t>& durable, bool dry_run);
  size_t cleanup_orphans(const std::set<uint64_t>& live, bool dry_run);
  void gc_segments();
  std::pair<uint64_t, uint64_t> segment_stats() const;
  uint64_t segment_count() const;
  void raise_marker(uint64_t shard_id, uint64_t index);
  uint64_t marker_of(uint64_t shard_id) const;
  uint64_t floor_of(uint64_t shard_id) const;

  // ---- rotation steps ----------------------------------------------------------------------
  SealedSegment seal_active_segment(uint64_t number, std::string path);
  void carry_forward_hard_states();

  // ---- state ---------------------------------------------------------------------------------
  const std::string& dir() const { return dir_; }
  bool no_fsync() const { return no_fsync_; }
  bool no_io_thread() const { return no_io_thread_; }
  uint64_t segment_bytes() const { return segment_bytes_; }
  bool writer_dead() const { return writer_dead_.load(); }
  uint64_t active_segment_number() const;
  uint64_t active_bytes() const;
  std::optional<HardState> hard_state_of(uint64_t shard_id) const;
  // Flushes to stable storage done by the writer (for benchmarks and tests).
  uint64_t sync_count() const { return sync_count_.load(); }
  // Called at the end of every successful rotation with the new segment number and the number
  // of segments its collection pass deleted (tests).
  void set_rotation_hook(std::function<void(uint64_t, size_t)> hook);

  // Settings read once per process.
  static uint64_t max_pinned_segments();  // CORVANE_RAFT_MAX_PINNED_WAL_SEGMENTS, default 2
  static uint64_t rewrite_max_bytes();    // CORVANE_WAL_REWRITE_MAX_BYTES, default 65536

 private:
  struct PendingWrite {
    std::string bytes;
    uint64_t seq;
  };
  struct ActiveSegment {
    uint64_t number = 1;
    std::string path;
    uint64_t bytes = 0;
    SegmentMaps maps;
  };

  RaftWal(io::FileSystem* fs, std::string dir, bool no_fsync, bool no_io_thread, bool owner_syncs = false);

  std::string take_spare();
  void recycle(std::string buf);
  void reset_staging_locked(uint64_t block_offset);
  uint64_t submit_queued();
  uint64_t submit_inline();
  void run_io_thread();
  void flush_step();
  void reopen_writer();
  void reestablish_inline_locked();
  void mark_synced(uint64_t g);
  void raise_failed(uint64_t s);
  // The outcome of `seq` if it is settled: success, failed, or writer dead. dur_mu_ held.
  std::optional<engine::DbStatus> settled_locked(uint64_t seq) const;
  void resolve_notifications();
  engine::DbStatus wait_durable_impl(uint64_t seq, bool settle);
  void wake_waiters();
  void note_appended(uint64_t shard_id, uint64_t first, uint64_t last, uint64_t last_term);
  void rotate_queued();
  void rotate_inline();
  void finish_rotation(uint64_t new_number);
  size_t collect_segments();
  engine::DbResult<uint64_t> frame_locked(std::string_view record);

  io::FileSystem* fs_;
  const std::string dir_;
  const bool no_fsync_;
  const bool no_io_thread_;
  const bool owner_syncs_;
  uint64_t segment_bytes_ = kDefaultSegmentBytes;
  std::unique_ptr<FloorManifest> floors_;

  std::mutex rotation_mu_;

  std::mutex staging_mu_;
  std::string staging_buf_;
  std::unique_ptr<engine::LogWriter> staging_;
  uint64_t seq_ = 0;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<PendingWrite> io_queue_;
  bool stop_ = false;

  std::mutex pool_mu_;
  std::vector<std::string> buffer_pool_;

  std::mutex file_mu_;
  std::unique_ptr<io::File> active_file_;
  uint64_t file_length_ = 0;  // bytes in the active segment as this writer knows it

  std::mutex inline_mu_;
  std::unique_ptr<io::File> inline_file_;

  std::mutex dur_mu_;
  std::condition_variable dur_cv_;
  std::atomic<uint64_t> synced_seq_{0};
  std::atomic<bool> io_error_{false};
  std::atomic<bool> writer_dead_{false};
  std::atomic<uint64_t> written_seq_{0};
  std::atomic<uint64_t> failed_seq_{0};
  std::atomic<uint64_t> synced_offset_{0};
  std::atomic<uint64_t> sync_count_{0};
  std::multimap<uint64_t, std::function<void(engine::DbStatus)>> notifications_;  // under dur_mu_

  mutable std::mutex state_mu_;
  ActiveSegment active_;

  mutable std::mutex seglist_mu_;
  std::vector<SealedSegment> sealed_;

  mutable std::mutex hs_mu_;
  std::unordered_map<uint64_t, HardState> hard_states_;

  mutable std::shared_mutex marker_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<std::atomic<uint64_t>>> markers_;

  std::mutex idle_mu_;
  std::unordered_map<uint64_t, uint64_t> idle_counters_;

  std::mutex hook_mu_;
  std::function<void(uint64_t, size_t)> rotation_hook_;

  std::thread io_thread_;
};

}  // namespace corvane::raft::wal

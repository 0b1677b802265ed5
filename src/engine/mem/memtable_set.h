#pragma once
// MemTableSet: every memtable of one database, grouped by column family: one active memtable
// taking writes, a queue of frozen memtables waiting for a flush, and the memtables a flush has
// picked. Structural changes build new records under one lock and publish a copy of the map;
// readers and inserts load the published copy without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/batch/write_batch.h"
#include "engine/mem/atomic_shared.h"
#include "engine/mem/memtable.h"
#include "util/status.h"

namespace corvane::engine {

// The record of one column family. Never changed once published.
struct CfMemTables {
  std::deque<std::shared_ptr<MemTable>> frozen;  // oldest at the front
  std::vector<std::shared_ptr<MemTable>> picked;  // in pick order
  std::shared_ptr<MemTable> active;
};
using CfMemTableMap = std::map<uint32_t, std::shared_ptr<const CfMemTables>>;

enum class EntryKind : uint8_t { kPut, kDelete, kMerge };

// The Raft index of a shard's batch, recorded on the memtables the batch lands in.
struct ShardNote {
  uint64_t shard = 0;
  uint64_t index = 0;
};

namespace mem_detail {
// The published map a reading thread used last, with the publish generation it was loaded at.
struct CachedSnapshot {
  std::shared_ptr<const CfMemTableMap> map;
  uint64_t generation = 0;
};
// One reading thread's cache for one set. ptr holds nullptr (empty), kInUse (the thread is
// reading with it) or a CachedSnapshot the slot owns. Shared by the set's registry and the
// thread, so either may go first.
struct ReaderSlot {
  std::atomic<CachedSnapshot*> ptr{nullptr};
  std::atomic<bool> thread_gone{false};  // the thread exited; the registry drops the slot
  std::atomic<bool> set_gone{false};     // the set was destroyed; the thread drops the slot
};
inline CachedSnapshot* const kInUse = reinterpret_cast<CachedSnapshot*>(uintptr_t{1});
}  // namespace mem_detail

class MemTableSet {
 public:
  using Clock = std::chrono::steady_clock;

  MemTableSet(uint64_t start_sequence, const std::vector<uint32_t>& cf_ids, uint64_t log_marker);
  ~MemTableSet();
  MemTableSet(const MemTableSet&) = delete;
  MemTableSet& operator=(const MemTableSet&) = delete;

  // The published map; holders see a consistent state and release it independently.
  std::shared_ptr<const CfMemTableMap> snapshot() const { return published_.load(); }

  // The published map for one point lookup, without touching the shared reference count: the
  // calling thread keeps the map it used last and takes it again while no publish happened
  // since. Every publish takes the maps back from idle threads, so a retired memtable is not
  // kept alive by them. Hold it on one thread, for one lookup, and never past the set.
  class ReadSnapshot {
   public:
    ReadSnapshot(ReadSnapshot&& o) noexcept
        : map_(o.map_), slot_(std::exchange(o.slot_, nullptr)), cached_(std::exchange(o.cached_, nullptr)),
          own_(std::move(o.own_)) {}
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot();
    const CfMemTableMap& operator*() const { return *map_; }
    const CfMemTableMap* operator->() const { return map_; }

   private:
    friend class MemTableSet;
    ReadSnapshot() = default;
    const CfMemTableMap* map_ = nullptr;
    mem_detail::ReaderSlot* slot_ = nullptr;             // set when cached_ goes back to it
    mem_detail::CachedSnapshot* cached_ = nullptr;
    std::shared_ptr<const CfMemTableMap> own_;           // when the slot was already in use
  };
  ReadSnapshot read_snapshot() const;

  void add_cf(uint32_t id, uint64_t start_sequence);
  void remove_cf(uint32_t id);
  // Moves the active memtable to the back of the frozen queue and starts a new one at
  // new_sequence. Returns the previous active memtable.
  Result<std::shared_ptr<MemTable>> freeze(uint32_t id, uint64_t new_sequence, uint64_t log_marker);
  // As freeze, but the previous active memtable goes straight to the picked list. Returns it
  // once no insert into it is in flight any more, ready to be flushed.
  Result<std::shared_ptr<MemTable>> freeze_and_pick(uint32_t id, uint64_t new_sequence, uint64_t log_marker);
  // Moves the oldest frozen memtable to the picked list and returns it once no insert into it
  // is in flight; none when the id is unknown or nothing is frozen.
  std::shared_ptr<MemTable> pick_flush_candidate(uint32_t id);
  // Drops a flushed memtable (by identity) from the queue and the picked list.
  Status finish_flush(uint32_t id, const std::shared_ptr<MemTable>& memtable);

  // The smallest log marker among memtables holding data (active ones count when non-empty,
  // frozen and picked ones always); 0 when none does.
  uint64_t min_log_marker() const;
  // The same, as if the given memtables were already gone.
  uint64_t min_log_marker_excluding(const std::vector<std::shared_ptr<MemTable>>& flushing) const;

  void note_cf_marker(uint32_t id, uint64_t marker);
  std::optional<uint64_t> cf_marker(uint32_t id) const;
  uint64_t marker_for_new_memtable(uint32_t id, uint64_t marker) const;

  // Graph flush timer: the first time cfs_due_for_flush saw a family's active memtable holding
  // entries. A family is due when its active memtable holds at least min_bytes or that time lies
  // max_age back. The time is kept until cleared here (a flush of the family), or until a call
  // finds the family's active memtable empty or does not ask about the family.
  void clear_graph_flush_timer(uint32_t id);
  std::vector<uint32_t> cfs_due_for_flush(const std::set<uint32_t>& ids, uint64_t min_bytes,
                                          std::chrono::nanoseconds max_age);
  std::vector<uint32_t> cfs_due_for_flush(const std::set<uint32_t>& ids, uint64_t min_bytes,
                                          std::chrono::nanoseconds max_age, Clock::time_point now);

  // Inserts one entry into the active memtable of id as one entry block.
  Status insert_entry(uint32_t id, uint64_t sequence, std::string_view key, std::string_view value,
                      uint64_t expire_at, EntryKind kind);

  // Applies a batch with sequences first_sequence, first_sequence + 1, ... in batch order to
  // the active memtables of its column families. A batch naming an unknown column family
  // inserts nothing. A note with a shard other than 0 is recorded on every memtable the batch
  // went into, before the inserters leave them.
  Status insert_batch(uint64_t first_sequence, const WriteBatch& batch, std::optional<ShardNote> note = {});
  // The same for a batch whose entries all belong to column family id: one entry block per
  // entry, the memory usage and entry count added once at the end.
  Status insert_batch_into_cf(uint32_t id, uint64_t first_sequence, const WriteBatch& batch,
                              std::optional<ShardNote> note = {});

  // Inserts the entries of a batch that writes only m's column family into m, which the caller
  // has entered (enter_active), with sequences first_sequence, first_sequence + 1, ...; returns
  // the bytes charged and the entries inserted. The memory usage and entry count are left to
  // the caller (add_usage), so writers inserting in parallel add them once.
  struct Inserted {
    uint64_t bytes = 0;
    uint64_t entries = 0;
  };
  static Inserted insert_entries(MemTable& m, uint64_t first_sequence, const WriteBatch& batch);

  // Number of freezes and finished flushes so far.
  uint64_t freeze_total() const { return freezes_.load(std::memory_order_relaxed); }
  uint64_t flush_total() const { return flushes_.load(std::memory_order_relaxed); }

  // The active memtable of id with its inserter count raised, so that a flush of it waits for
  // this inserter. An active memtable frozen meanwhile is skipped for the new one.
  Result<std::pair<std::shared_ptr<MemTable>, InsertGuard>> enter_active(uint32_t id);

 private:
  Result<std::shared_ptr<MemTable>> freeze_locked(uint32_t id, uint64_t new_sequence, uint64_t log_marker,
                                                  bool pick);
  void publish_locked();
  // Runs fn on the active memtable of id with the inserter count raised (see enter_active).
  template <typename Fn>
  Status with_active(uint32_t id, Fn&& fn);
  mem_detail::ReaderSlot& reader_slot() const;
  // Empties every reader slot, releasing the maps they held; slots of exited threads go.
  void scrape_reader_slots(bool set_gone);

  mutable std::mutex mu_;
  CfMemTableMap map_;
  AtomicSharedPtr<const CfMemTableMap> published_;
  // Moves with every publish, inside the publish (see AtomicSharedPtr::store).
  std::atomic<uint64_t> publish_generation_{0};
  const uint64_t set_id_;  // never reused, keys the threads' slot maps
  mutable std::mutex slots_mu_;
  mutable std::vector<std::shared_ptr<mem_detail::ReaderSlot>> slots_;

  std::mutex age_mu_;
  std::map<uint32_t, Clock::time_point> flush_age_;

  mutable std::mutex marker_mu_;
  std::map<uint32_t, uint64_t> applied_markers_;

  std::atomic<uint64_t> freezes_{0};
  std::atomic<uint64_t> flushes_{0};
};

// CORVANE_MEMTABLE_MAX_AGE_SECS, read once: the age in seconds after which the Raft node
// flushes a shard's memtables (0 turns that off). Unset, non-UTF-8 or malformed gives 900.
uint64_t memtable_max_age_secs();
uint64_t parse_memtable_max_age(const std::optional<std::string>& text);

// Storage-error texts of the memtable set.
Status unknown_cf_error(std::string_view text);

}  // namespace corvane::engine

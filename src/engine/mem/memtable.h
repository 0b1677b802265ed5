#pragma once
// MemTable: the in-memory sorted store of the newest writes of one column family, a lock-free
// skip list over an arena. Callers hold memtables through shared ownership; the last holder
// frees the memtable and its arena at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/mem/arena.h"
#include "engine/mem/internal_key.h"
#include "engine/mem/skiplist.h"

namespace corvane::engine {

// An entry of a memtable; valid while the caller holds the memtable. Ordered iteration goes on
// with next().
using MemEntry = SkipNode;

// The interface through which memtables are used.
class MemTableRep {
 public:
  virtual ~MemTableRep() = default;
  virtual uint32_t cf_id() const = 0;
  virtual void insert(uint64_t sequence, std::string_view key, std::string_view value, ValueType type) = 0;
  virtual const MemEntry* seek_user_key(std::string_view key) const = 0;
  virtual std::optional<std::string> get(uint64_t snapshot, std::string_view key) const = 0;
  virtual std::vector<std::pair<const MemEntry*, std::string_view>> versions(uint64_t snapshot,
                                                                             std::string_view key) const = 0;
  virtual uint64_t approximate_memory_usage() const = 0;
  virtual uint64_t num_entries() const = 0;
  virtual void mark_immutable() = 0;
  virtual bool is_immutable() const = 0;
  virtual const MemEntry* first_entry() const = 0;
  virtual std::string smallest_user_key() const = 0;
  virtual std::string largest_user_key() const = 0;
  virtual uint64_t log_marker() const = 0;
  virtual void set_log_marker(uint64_t marker) = 0;
  virtual void note_shard_index(uint64_t shard, uint64_t index) = 0;
  virtual std::optional<std::pair<uint64_t, uint64_t>> shard_index_range(uint64_t shard) const = 0;
  virtual bool has_shard_indexes() const = 0;
  virtual std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> shard_index_ranges() const = 0;
};

class MemTable final : public MemTableRep {
 public:
  MemTable(uint32_t cf_id, uint64_t first_sequence);
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  uint32_t cf_id() const override { return cf_id_; }
  // Copies key and value into the arena and links a new entry. PutWithTTL and Merge values
  // come with their 8-byte expire_at prefix already in front.
  void insert(uint64_t sequence, std::string_view key, std::string_view value, ValueType type) override;
  // Places one entry as one arena block: key, the 8-byte little-endian expire_at for PutWithTTL
  // and Merge, the value. Returns the bytes charged for it. With count=false the memory usage
  // and entry count are left to the caller (add_usage), so a batch adds them once.
  uint64_t insert_block(uint64_t sequence, std::string_view key, uint64_t expire_at, std::string_view value,
                        ValueType type, bool count = true);
  void add_usage(uint64_t bytes, uint64_t entries);

  const MemEntry* seek_user_key(std::string_view key) const override;
  // The newest visible value of key at snapshot, as stored (prefix included); none for a
  // delete or no version.
  std::optional<std::string> get(uint64_t snapshot, std::string_view key) const override;
  std::vector<std::pair<const MemEntry*, std::string_view>> versions(uint64_t snapshot,
                                                                     std::string_view key) const override;
  uint64_t approximate_memory_usage() const override { return usage_.load(std::memory_order_relaxed); }
  uint64_t num_entries() const override { return entries_.load(std::memory_order_relaxed); }
  void mark_immutable() override { immutable_.store(true, std::memory_order_seq_cst); }
  bool is_immutable() const override { return immutable_.load(std::memory_order_seq_cst); }
  const MemEntry* first_entry() const override { return list_.first(); }
  std::string smallest_user_key() const override;
  std::string largest_user_key() const override;
  uint64_t log_marker() const override { return log_marker_.load(std::memory_order_acquire); }
  void set_log_marker(uint64_t marker) override { log_marker_.store(marker, std::memory_order_release); }
  void note_shard_index(uint64_t shard, uint64_t index) override;
  std::optional<std::pair<uint64_t, uint64_t>> shard_index_range(uint64_t shard) const override;
  bool has_shard_indexes() const override;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> shard_index_ranges() const override;

  // The sequence the memtable was created at.
  uint64_t first_sequence() const { return first_sequence_; }
  // The lowest sequence actually inserted (all ones while empty). An insert that raced a freeze
  // may land here with a sequence below first_sequence(), so reads cut off by this, not by the
  // first sequence.
  uint64_t min_sequence() const { return min_sequence_.load(std::memory_order_acquire); }

  // In-flight inserters. An inserter enters before it links anything and leaves after its
  // last entry and its shard note; entering fails once the memtable is immutable, and the
  // inserter then goes to the new active memtable. A flush waits for the count to reach 0
  // before it walks the memtable, so no entry is linked behind its back.
  bool try_begin_insert();
  void end_insert();
  int inflight_inserters() const { return static_cast<int>(inflight_.load(std::memory_order_seq_cst)); }
  // Blocks until no inserter is in flight. Call only once the memtable is immutable.
  void wait_for_inserters() const;

 private:
  void link(SkipNode* node, uint64_t sequence);

  const uint32_t cf_id_;
  const uint64_t first_sequence_;
  Arena arena_;
  SkipList list_;
  alignas(64) std::atomic<uint64_t> usage_{0};
  std::atomic<uint64_t> entries_{0};
  alignas(64) std::atomic<uint64_t> min_sequence_{UINT64_MAX};
  std::atomic<uint64_t> log_marker_{0};
  std::atomic<bool> immutable_{false};
  alignas(64) mutable std::atomic<uint32_t> inflight_{0};
  mutable std::mutex shard_mu_;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> shard_ranges_;
};

// Keeps a memtable's inserter count raised for a scope.
class InsertGuard {
 public:
  InsertGuard() = default;
  explicit InsertGuard(MemTable* m) : m_(m) {}
  InsertGuard(InsertGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  InsertGuard& operator=(InsertGuard&& o) noexcept {
    if (this != &o) {
      release();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~InsertGuard() { release(); }
  void release() {
    if (m_ != nullptr) std::exchange(m_, nullptr)->end_insert();
  }

 private:
  MemTable* m_ = nullptr;
};

}  // namespace corvane::engine

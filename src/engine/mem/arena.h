#pragma once
// Bump allocator of a memtable: memory handed out downwards, freed only with the arena.
// Concurrent inserters allocate from per-thread shards, each with its own short spin lock and a
// slab of up to 64 KiB; slabs are carved from 2 MiB chunks under a central lock, so inserters on
// different threads rarely touch the same cache line to allocate.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::engine {

class Arena {
 public:
  static constexpr size_t kFirstChunkSize = 64 << 10;
  static constexpr size_t kChunkSize = 2 << 20;
  static constexpr size_t kSlabSize = 64 << 10;
  static constexpr size_t kFirstSlabSize = 8 << 10;
  static constexpr int kShards = 8;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // size bytes aligned to align (a power of two, at most 4 KiB). Exhausted memory aborts the
  // process.
  char* allocate(size_t size, size_t align);
  // Bytes obtained from the system so far.
  size_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Shard {
    std::atomic<bool> locked{false};
    char* begin = nullptr;  // lowest usable byte of the shard's slab
    char* free = nullptr;   // allocations move this pointer down
  };
  // Takes size bytes at align from the current chunk (or a chunk of its own when large).
  char* allocate_central(size_t size, size_t align);

  Shard shards_[kShards];
  std::mutex mu_;
  char* begin_ = nullptr;  // lowest usable byte of the current chunk
  char* free_ = nullptr;
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<char, Free>> chunks_;
  std::atomic<size_t> reserved_{0};
};

}  // namespace corvane::engine

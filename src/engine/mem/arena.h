#pragma once
// Bump allocator of a memtable: chunks handed out downwards, freed only with the arena. Every
// allocation takes a short spin lock around the chunk's free pointer.
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <vector>

namespace corvane::engine {

class Arena {
 public:
  static constexpr size_t kFirstChunkSize = 64 << 10;
  static constexpr size_t kChunkSize = 2 << 20;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // size bytes aligned to align (a power of two). Exhausted memory aborts the process.
  char* allocate(size_t size, size_t align);
  // Bytes obtained from the system so far.
  size_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

  // The spin lock, for callers that must copy under it.
  void lock();
  void unlock() { locked_.store(false, std::memory_order_release); }
  char* allocate_locked(size_t size, size_t align);

 private:
  alignas(64) std::atomic<bool> locked_{false};
  char* begin_ = nullptr;  // lowest usable byte of the current chunk
  char* free_ = nullptr;   // allocations move this pointer down
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<char, Free>> chunks_;
  alignas(64) std::atomic<size_t> reserved_{0};
};

}  // namespace corvane::engine

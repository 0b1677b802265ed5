#include "engine/mem/arena.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::engine {

void Arena::lock() {
  while (locked_.exchange(true, std::memory_order_acquire)) {
    while (locked_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
  }
}

char* Arena::allocate(size_t size, size_t align) {
  lock();
  char* p = allocate_locked(size, align);
  unlock();
  return p;
}

char* Arena::allocate_locked(size_t size, size_t align) {
  if (free_ != nullptr) {
    auto addr = reinterpret_cast<uintptr_t>(free_);
    if (addr >= size) {
      uintptr_t cand = (addr - size) & ~(uintptr_t{align} - 1);
      if (cand >= reinterpret_cast<uintptr_t>(begin_)) {
        free_ = reinterpret_cast<char*>(cand);
        return free_;
      }
    }
  }
  // A large request gets a chunk of its own and leaves the current chunk in use. The first
  // chunk is small, so an empty memtable costs little; later ones are 2 MiB, aligned so the
  // kernel can back them with a huge page (a search touches nodes all over the arena).
  bool own = size + align > kChunkSize / 4;
  size_t chunk = own ? size + align : (chunks_.empty() ? kFirstChunkSize : kChunkSize);
  char* mem = nullptr;
  if (!own && chunk == kChunkSize) {
    mem = static_cast<char*>(std::aligned_alloc(kChunkSize, kChunkSize));
#ifdef MADV_HUGEPAGE
    if (mem != nullptr) ::madvise(mem, kChunkSize, MADV_HUGEPAGE);
#endif
  } else {
    mem = static_cast<char*>(std::malloc(chunk));
  }
  if (mem == nullptr) {
    std::fprintf(stderr, "memtable arena: out of memory allocating %zu bytes\n", chunk);
    std::abort();
  }
  chunks_.emplace_back(mem);
  reserved_.fetch_add(chunk, std::memory_order_relaxed);
  uintptr_t top = reinterpret_cast<uintptr_t>(mem + chunk);
  char* p = reinterpret_cast<char*>((top - size) & ~(uintptr_t{align} - 1));
  if (!own) {
    begin_ = mem;
    free_ = p;
  }
  return p;
}

}  // namespace corvane::engine

#include "engine/mem/arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::engine {
namespace {

// Carves size bytes at align from the top of [begin, free); null when they do not fit.
char* bump(char*& free, char* begin, size_t size, size_t align) {
  if (free == nullptr) return nullptr;
  auto addr = reinterpret_cast<uintptr_t>(free);
  if (addr < size) return nullptr;
  uintptr_t cand = (addr - size) & ~(uintptr_t{align} - 1);
  if (cand < reinterpret_cast<uintptr_t>(begin)) return nullptr;
  free = reinterpret_cast<char*>(cand);
  return free;
}

int shard_of_thread() {
  static std::atomic<unsigned> next{0};
  thread_local const int shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % Arena::kShards);
  return shard;
}

}  // namespace

char* Arena::allocate(size_t size, size_t align) {
  if (size > kSlabSize / 4) {
    std::lock_guard lock(mu_);
    return allocate_central(size, align);
  }
  Shard& s = shards_[shard_of_thread()];
  while (s.locked.exchange(true, std::memory_order_acquire)) {
    while (s.locked.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
  }
  char* p = bump(s.free, s.begin, size, align);
  if (p == nullptr) {
    // A fresh slab; the rest of the old one is left unused. Slabs are small while the arena is
    // in its first chunk, so a memtable that stays small stays cheap.
    char* slab;
    size_t slab_size;
    {
      std::lock_guard lock(mu_);
      slab_size = std::max(chunks_.size() < 2 ? kFirstSlabSize : kSlabSize, size + align);
      slab = allocate_central(slab_size, 64);
    }
    s.begin = slab;
    s.free = slab + slab_size;
    p = bump(s.free, s.begin, size, align);
  }
  s.locked.store(false, std::memory_order_release);
  return p;
}

char* Arena::allocate_central(size_t size, size_t align) {
  if (char* p = bump(free_, begin_, size, align)) return p;
  // A large request gets a chunk of its own and leaves the current chunk in use. The first
  // chunk is small, so an empty memtable costs little; later ones are 2 MiB, aligned so the
  // kernel can back them with a huge page (a search touches nodes all over the arena).
  bool own = size + align > (chunks_.empty() ? kFirstChunkSize : kChunkSize / 4);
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

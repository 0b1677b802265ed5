#pragma once
// A shared pointer that one side swaps and many sides load. The critical section is a
// reference-count increment under a spin flag, so a load never waits behind a writer's work;
// the previous value is released outside the flag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::engine {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : ptr_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    lock();
    std::shared_ptr<T> copy = ptr_;
    unlock();
    return copy;
  }

  void store(std::shared_ptr<T> p) {
    lock();
    ptr_.swap(p);
    unlock();
    // p (the old value) is released here, outside the flag.
  }

  // As store, and bumps generation inside the flag: a thread that loads the new value has the
  // bump ordered before its load, and a thread that sees the bump and then loads gets the new
  // value or a later one.
  void store(std::shared_ptr<T> p, std::atomic<uint64_t>& generation) {
    lock();
    ptr_.swap(p);
    generation.fetch_add(1, std::memory_order_release);
    unlock();
  }

 private:
  void lock() const {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
      }
    }
  }
  void unlock() const { busy_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> ptr_;
};

}  // namespace corvane::engine

#include "engine/mem/sequence.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::engine {

SequenceTicket& SequenceTicket::operator=(SequenceTicket&& o) noexcept {
  if (this != &o) {
    publish();
    owner_ = std::exchange(o.owner_, nullptr);
    first_ = o.first_;
    count_ = o.count_;
  }
  return *this;
}

void SequenceTicket::publish() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->publish(first_, last());
}

void SequencePublisher::reset(uint64_t last) {
  std::lock_guard lock(mu_);
  finished_.clear();
  allocated_.store(last, std::memory_order_release);
  published_.store(last, std::memory_order_release);
}

SequenceTicket SequencePublisher::allocate(uint64_t count) {
  if (count == 0) {
    std::fprintf(stderr, "SequencePublisher::allocate: empty range\n");
    std::abort();
  }
  uint64_t first = allocated_.fetch_add(count, std::memory_order_acq_rel) + 1;
  return SequenceTicket(this, first, count);
}

void SequencePublisher::publish(uint64_t first, uint64_t last) {
  std::unique_lock lock(mu_);
  uint64_t published = published_.load(std::memory_order_relaxed);
  if (published != first - 1) {
    // An earlier range is still open: leave this one for whoever closes the gap. The gap is
    // usually an insert of a few microseconds, so watch for it before going to sleep.
    finished_.emplace(first, last);
    lock.unlock();
    for (int i = 0; i < 4096; ++i) {
      if (published_.load(std::memory_order_acquire) >= last) return;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
      if ((i & 255) == 255) std::this_thread::yield();
    }
    lock.lock();
    ++waiters_;
    cv_.wait(lock, [&] { return published_.load(std::memory_order_relaxed) >= last; });
    --waiters_;
    return;
  }
  published = last;
  for (auto it = finished_.begin(); it != finished_.end() && it->first == published + 1;
       it = finished_.erase(it)) {
    published = it->second;
  }
  published_.store(published, std::memory_order_release);
  if (waiters_ > 0) cv_.notify_all();
}

}  // namespace corvane::engine

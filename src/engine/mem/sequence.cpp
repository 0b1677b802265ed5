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
  parked_.store(0, std::memory_order_seq_cst);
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

// A writer whose range comes next publishes it with one compare-and-swap, without the lock:
// every write passed through the lock before, and with many writers that lock was where they
// queued. Only a range finished ahead of its turn is parked under the lock. The writer that
// parks raises parked_ and then looks at published_ again; the writer publishing in turn moves
// published_ and then looks at parked_ (both sequentially consistent), so at least one of the
// two sees the other and drains the parked ranges.
void SequencePublisher::publish(uint64_t first, uint64_t last) {
  uint64_t expected = first - 1;
  if (published_.compare_exchange_strong(expected, last, std::memory_order_seq_cst)) {
    if (parked_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard lock(mu_);
      drain_locked();
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    finished_.emplace(first, last);
    parked_.fetch_add(1, std::memory_order_seq_cst);
    // The range before may have been published between the attempt above and the parking.
    if (published_.load(std::memory_order_seq_cst) == first - 1) drain_locked();
  }
  // An earlier range is still open: whoever closes the gap publishes this one. The gap is
  // usually an insert of a few microseconds, so watch for it before going to sleep.
  for (int i = 0; i < 4096; ++i) {
    if (published_.load(std::memory_order_acquire) >= last) return;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    if ((i & 255) == 255) std::this_thread::yield();
  }
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, [&] { return published_.load(std::memory_order_relaxed) >= last; });
  --waiters_;
}

void SequencePublisher::drain_locked() {
  // No writer can move published_ meanwhile: the next range after it is parked here, so its
  // owner is not trying to publish it.
  uint64_t published = published_.load(std::memory_order_seq_cst);
  uint64_t drained = 0;
  for (auto it = finished_.begin(); it != finished_.end() && it->first == published + 1; it = finished_.erase(it)) {
    published = it->second;
    ++drained;
  }
  if (drained == 0) return;
  parked_.fetch_sub(drained, std::memory_order_seq_cst);
  published_.store(published, std::memory_order_seq_cst);
  if (waiters_ > 0) cv_.notify_all();
}

}  // namespace corvane::engine

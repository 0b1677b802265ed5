#include "engine/mem/sequence.h"

#include <cstdio>
#include <cstdlib>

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
  const uint64_t prev = first - 1;
  uint64_t cur = published_.load(std::memory_order_acquire);
  while (cur != prev) {
    published_.wait(cur, std::memory_order_acquire);
    cur = published_.load(std::memory_order_acquire);
  }
  published_.store(last, std::memory_order_release);
  published_.notify_all();
}

}  // namespace corvane::engine

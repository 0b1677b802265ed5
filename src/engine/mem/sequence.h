#pragma once
// Allocation and publication of sequence numbers. Writers take a range of consecutive numbers
// with one fetch-and-add, insert their entries, and publish the range; readers see a write
// once the last published sequence covers it.
//
// Ranges are published in allocation order: publishing a range waits until every earlier range
// has been published. A reader therefore never sees a later batch while an earlier one is
// still being inserted (which would show it half a batch, or let it miss a batch that lands
// below its snapshot afterwards), and a writer returns only once its own write is visible.
// A range finished before its predecessors is left with the publisher; whoever closes the gap
// publishes every finished range behind it at once, so the waiting writers wake together
// rather than one after another.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::engine {

class SequencePublisher;

// A range of allocated numbers that must be published. Publishing happens at the latest when
// the ticket is destroyed, so a writer that fails after allocating cannot stall later writers.
// A thread holding a ticket must not publish a later one first (that would wait for itself),
// and must not block on other writers between allocating and publishing.
class SequenceTicket {
 public:
  SequenceTicket() = default;
  SequenceTicket(SequenceTicket&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), first_(o.first_), count_(o.count_) {}
  SequenceTicket& operator=(SequenceTicket&& o) noexcept;
  ~SequenceTicket() { publish(); }

  uint64_t first() const { return first_; }
  uint64_t last() const { return first_ + count_ - 1; }
  uint64_t count() const { return count_; }
  // Waits for every earlier range, then makes this one visible. Idempotent.
  void publish();

 private:
  friend class SequencePublisher;
  SequenceTicket(SequencePublisher* owner, uint64_t first, uint64_t count)
      : owner_(owner), first_(first), count_(count) {}

  SequencePublisher* owner_ = nullptr;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
};

class SequencePublisher {
 public:
  explicit SequencePublisher(uint64_t last = 0) : allocated_(last), published_(last) {}
  SequencePublisher(const SequencePublisher&) = delete;
  SequencePublisher& operator=(const SequencePublisher&) = delete;

  // Sets both counters, for opening a database before any writer runs.
  void reset(uint64_t last);
  // Takes count (at least 1) consecutive numbers.
  SequenceTicket allocate(uint64_t count);
  uint64_t allocated() const { return allocated_.load(std::memory_order_acquire); }
  uint64_t last_published() const { return published_.load(std::memory_order_acquire); }

 private:
  friend class SequenceTicket;
  void publish(uint64_t first, uint64_t last);
  // Under mu_: publishes the finished ranges that now follow the published sequence.
  void drain_locked();

  alignas(64) std::atomic<uint64_t> allocated_;
  alignas(64) std::atomic<uint64_t> published_;
  // Ranges parked in finished_; a writer publishing in turn without the lock drains them when
  // this is not zero.
  alignas(64) std::atomic<uint64_t> parked_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, uint64_t> finished_;  // first -> last of ranges done ahead of their turn
  int waiters_ = 0;
};

}  // namespace corvane::engine

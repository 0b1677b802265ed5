#pragma once
// Mailbox: an unbounded multi-producer queue for one consuming loop. Sending never waits; it
// fails only once the mailbox is closed. Each push notifies the loop's Notify.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/notify.h"

namespace corvane::runtime {

template <class M>
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<Notify> waker) : waker_(std::move(waker)) {}

  bool push(M m) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(m));
    }
    waker_->notify_one();
    return true;
  }
  std::optional<M> try_pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    M m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  // Closes the mailbox and drops what is queued (outside the lock: dropping a message may
  // answer its reply channel).
  void close() {
    std::deque<M> drop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      drop.swap(q_);
    }
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<M> q_;
  bool closed_ = false;
  std::shared_ptr<Notify> waker_;
};

}  // namespace corvane::runtime

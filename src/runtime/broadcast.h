#pragma once
// Broadcast: every receiver sees every value sent after it subscribed, from a ring of fixed
// capacity; a receiver that falls more than the capacity behind learns how many values it lost
// and goes on with the oldest value still held. The channel closes when its last sender goes.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_slot.h"

namespace corvane::runtime {

enum class RecvStatus { kOk, kLagged, kClosed, kCancelled };

template <typename T>
struct BroadcastItem {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> value;     // set with kOk
  std::uint64_t lagged = 0;   // set with kLagged: how many values this receiver lost
};

// What try_recv() finds: the values lost before `value` (0 when none), then the next value if
// one is pending.
template <typename T>
struct BroadcastPoll {
  std::optional<T> value;
  std::uint64_t lagged = 0;
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::weak_ptr<WaitSlot>> slots;

  std::uint64_t tail_seq() const { return head_seq + ring.size(); }
  void wake_all_locked(std::vector<EnvResume>& later) {
    std::size_t keep = 0;
    for (auto& w : slots) {
      if (auto slot = w.lock()) {
        slot->wake_locked(later);
        slots[keep++] = w;
      }
    }
    slots.resize(keep);
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  ~BroadcastSender() {
    if (!st_) return;
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) {
        st_->closed = true;
        st_->wake_all_locked(later);
      }
    }
    detail::run_all(later);
  }

  // Appends a value for every current receiver; returns how many receivers there are (with
  // none, nobody will ever read the value).
  std::size_t send(T value) {
    std::vector<detail::EnvResume> later;
    std::size_t receivers;
    {
      std::lock_guard lk(st_->mu);
      st_->ring.push_back(std::move(value));
      if (st_->ring.size() > st_->capacity) {
        st_->ring.pop_front();
        ++st_->head_seq;
      }
      st_->wake_all_locked(later);
      receivers = st_->receivers;
    }
    detail::run_all(later);
    return receivers;
  }
  // Receivers see values sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }
  // Waits use the executor of the waiting task; `ex` is accepted for existing callers.
  BroadcastReceiver<T> subscribe(Executor) const { return subscribe(); }
  // How many receivers exist now.
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <typename T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st)
      : st_(std::move(st)), slot_(std::make_shared<detail::WaitSlot>()) {
    std::lock_guard lk(st_->mu);
    next_ = st_->tail_seq();
    ++st_->receivers;
    st_->slots.push_back(slot_);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), slot_(std::move(o.slot_)), next_(o.next_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    --st_->receivers;
  }

  // Non-blocking: reports a lag (and skips to the oldest value held), then takes the next
  // pending value if there is one.
  BroadcastPoll<T> try_recv() {
    std::lock_guard lk(st_->mu);
    BroadcastPoll<T> out;
    if (next_ < st_->head_seq) {
      out.lagged = st_->head_seq - next_;
      next_ = st_->head_seq;
    }
    if (next_ < st_->tail_seq()) {
      out.value.emplace(st_->ring[next_ - st_->head_seq]);
      ++next_;
    }
    return out;
  }

  // An Asio task's wait for the next value; kLagged (once, with the number lost) when this
  // receiver fell behind the ring, after which reading resumes at the oldest value still held.
  Task<BroadcastItem<T>> recv() {
    const Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      detail::WakeChannel* ch;
      {
        std::lock_guard lk(st_->mu);
        BroadcastItem<T> out;
        if (next_ < st_->head_seq) {
          out.status = RecvStatus::kLagged;
          out.lagged = st_->head_seq - next_;
          next_ = st_->head_seq;
          co_return out;
        }
        if (next_ < st_->tail_seq()) {
          out.status = RecvStatus::kOk;
          out.value.emplace(st_->ring[next_ - st_->head_seq]);
          ++next_;
          co_return out;
        }
        if (st_->closed) co_return out;
        ch = &slot_->channel_on(ex);
      }
      if (!co_await detail::wait(*ch)) co_return BroadcastItem<T>{RecvStatus::kCancelled, std::nullopt, 0};
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::shared_ptr<detail::WaitSlot> slot_;
  std::uint64_t next_ = 0;
};

}  // namespace corvane::runtime

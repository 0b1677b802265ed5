#pragma once
// Channel kinds the tasks use to talk to each other. All of them may be used from any thread:
// a wake-up crosses threads through Asio's concurrent_channel, and the data sits behind a mutex.
//
//  - Notify:     a single stored permit; notify_one() wakes one waiter or lets the next one pass.
//  - OneShot:    one value from one sender to one receiver; a dropped sender is seen as "none".
//  - Watch:      the latest value of something; receivers wait for a change and read the newest.
//  - Broadcast:  every receiver sees every value, from a ring of fixed capacity; a receiver
//                that falls more than the capacity behind learns how many values it lost.
//  - Mpsc:       a bounded multi-producer queue (Asio's concurrent_channel).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/task_runtime.h"

namespace corvane::runtime {

namespace detail {
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void wake(WakeChannel& ch) { ch.try_send(boost::system::error_code{}); }

// Waits for a wake-up. Returns false when the wait was cancelled or the channel closed.
inline Task<bool> wait(WakeChannel& ch) {
  auto [ec] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
class Notify {
 public:
  explicit Notify(Executor ex) : ch_(std::move(ex), 1) {}
  // Wakes one waiter, or stores one permit for the next call of notified().
  void notify_one() { detail::wake(ch_); }
  // Resolves when notified; false when cancelled or after close().
  Task<bool> notified() { return detail::wait(ch_); }
  void close() { ch_.close(); }

 private:
  detail::WakeChannel ch_;
};

// ---------------------------------------------------------------------------------------------
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {
template <typename T>
struct OneShotState {
  explicit OneShotState(Executor ex) : wake(std::move(ex), 1) {}
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  WakeChannel wake;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; false when it was already sent or the sender is empty.
  bool send(T value) {
    if (!st_) return false;
    {
      std::lock_guard lk(st_->mu);
      if (st_->value || st_->sender_gone) return false;
      st_->value.emplace(std::move(value));
      st_->sender_gone = true;
    }
    detail::wake(st_->wake);
    st_.reset();
    return true;
  }

 private:
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_gone = true;
    }
    detail::wake(st_->wake);
    st_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  // The value, or nullopt when the sender went away without sending (or the wait was cancelled).
  Task<std::optional<T>> receive() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->value) {
          std::optional<T> out = std::move(st->value);
          st->value.reset();
          co_return out;
        }
        if (st->sender_gone) co_return std::nullopt;
      }
      bool ok = co_await detail::wait(st->wake);
      if (!ok) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Executor ex) {
  auto st = std::make_shared<detail::OneShotState<T>>(std::move(ex));
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<WakeChannel>> waiters;

  void wake_all_locked() {
    std::size_t keep = 0;
    for (auto& w : waiters) {
      if (auto ch = w.lock()) {
        wake(*ch);
        waiters[keep++] = w;
      }
    }
    waiters.resize(keep);
  }
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lk(st_->mu);
    st_->value = std::move(value);
    ++st_->version;
    st_->wake_all_locked();
  }
  // Marks the value final: receivers waiting in changed() get false.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->wake_all_locked();
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  WatchReceiver<T> subscribe(Executor ex) const { return WatchReceiver<T>(st_, std::move(ex)); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, Executor ex)
      : st_(std::move(st)), wake_(std::make_shared<detail::WakeChannel>(std::move(ex), 1)) {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    st_->waiters.push_back(wake_);
  }

  // The newest value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // Resolves when a value newer than the last seen one exists (true), or when the sender
  // closed, or the wait was cancelled (false).
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->closed) co_return false;
      }
      bool ok = co_await detail::wait(*wake_);
      if (!ok) co_return false;
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<detail::WakeChannel> wake_;
  std::uint64_t seen_ = 0;
};

// ---------------------------------------------------------------------------------------------
enum class RecvStatus { kOk, kLagged, kClosed, kCancelled };

template <typename T>
struct BroadcastItem {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> value;     // set with kOk
  std::uint64_t lagged = 0;   // set with kLagged: how many values this receiver lost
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
  std::vector<std::weak_ptr<WakeChannel>> waiters;

  std::uint64_t tail_seq() const { return head_seq + ring.size(); }
  std::size_t wake_all_locked() {
    std::size_t keep = 0;
    for (auto& w : waiters) {
      if (auto ch = w.lock()) {
        wake(*ch);
        waiters[keep++] = w;
      }
    }
    waiters.resize(keep);
    return keep;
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
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) {
      st_->closed = true;
      st_->wake_all_locked();
    }
  }

  // Appends a value for every current receiver; returns how many receivers are subscribed.
  std::size_t send(T value) {
    std::lock_guard lk(st_->mu);
    st_->ring.push_back(std::move(value));
    if (st_->ring.size() > st_->capacity) {
      st_->ring.pop_front();
      ++st_->head_seq;
    }
    return st_->wake_all_locked();
  }
  // Receivers see values sent after this call.
  BroadcastReceiver<T> subscribe(Executor ex) const { return BroadcastReceiver<T>(st_, std::move(ex)); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, Executor ex)
      : st_(std::move(st)), wake_(std::make_shared<detail::WakeChannel>(std::move(ex), 1)) {
    std::lock_guard lk(st_->mu);
    next_ = st_->tail_seq();
    st_->waiters.push_back(wake_);
  }

  // Next value; kLagged (once, with the number lost) when this receiver fell behind the ring,
  // after which reading resumes at the oldest value still held.
  Task<BroadcastItem<T>> recv() {
    for (;;) {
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
      }
      bool ok = co_await detail::wait(*wake_);
      if (!ok) co_return BroadcastItem<T>{RecvStatus::kCancelled, std::nullopt, 0};
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::shared_ptr<detail::WakeChannel> wake_;
  std::uint64_t next_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A bounded queue of T for many producers and one consumer.
template <typename T>
using Mpsc = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace corvane::runtime

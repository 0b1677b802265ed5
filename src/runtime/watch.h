#pragma once
// Watch: the latest value of something. The sender replaces the value; receivers read the
// newest one and may wait for a change. Also usable as a plain cell (borrow() and version()
// without waiting).
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/wait_slot.h"

namespace corvane::runtime {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;  // number of values sent
  bool closed = false;
  std::vector<std::weak_ptr<WaitSlot>> slots;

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
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  void send(T value) {
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
      st_->wake_all_locked(later);
    }
    detail::run_all(later);
  }
  // Marks the value final: receivers waiting in changed() get false.
  void close() {
    if (!st_) return;
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      st_->wake_all_locked(later);
    }
    detail::run_all(later);
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // How many values were sent so far.
  std::uint64_t version() const {
    std::lock_guard lk(st_->mu);
    return st_->version;
  }
  bool closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }
  // Waits use the executor of the waiting task; `ex` is accepted for existing callers.
  WatchReceiver<T> subscribe(Executor) const { return subscribe(); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st)
      : st_(std::move(st)), slot_(std::make_shared<detail::WaitSlot>()) {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    st_->slots.push_back(slot_);
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;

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
  std::uint64_t version() const {
    std::lock_guard lk(st_->mu);
    return st_->version;
  }
  bool closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  // Resolves when a value newer than the last seen one exists (true), or when the sender
  // closed, or the wait was cancelled (false).
  Task<bool> changed() {
    const Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      detail::WakeChannel* ch;
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->closed) co_return false;
        ch = &slot_->channel_on(ex);
      }
      if (!co_await detail::wait(*ch)) co_return false;
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<detail::WaitSlot> slot_;
  std::uint64_t seen_ = 0;
};

}  // namespace corvane::runtime

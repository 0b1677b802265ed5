#pragma once
// OneShot: one value from one sender to one receiver. A sender dropped without sending is seen
// as "no value"; a receiver dropped first makes send() report false (the value is dropped).
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_slot.h"

namespace corvane::runtime {

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitSlot slot;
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

  // Delivers the value; false when it was already sent, the sender is empty or the receiver
  // has gone away (the value is then dropped).
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(st->mu);
      st->sender_gone = true;
      if (st->receiver_gone) return false;
      st->value.emplace(std::move(value));
      st->slot.wake_locked(later);
    }
    detail::run_all(later);
    return true;
  }
  // False once the receiver is gone (or the sender is empty).
  bool receiver_alive() const {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(st->mu);
      st->sender_gone = true;
      st->slot.wake_locked(later);
    }
    detail::run_all(later);
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Non-blocking: the value if it arrived (taking it), nullopt otherwise.
  std::optional<T> try_take() {
    std::lock_guard lk(st_->mu);
    return std::exchange(st_->value, std::nullopt);
  }
  // True when the sender is gone and no value waits.
  bool closed() const {
    std::lock_guard lk(st_->mu);
    return st_->sender_gone && !st_->value;
  }

  // An Asio task's wait: the value, or nullopt when the sender went away without sending (or
  // the wait was cancelled).
  Task<std::optional<T>> receive() {
    auto st = st_;
    const Executor ex = co_await asio::this_coro::executor;
    for (;;) {
      detail::WakeChannel* ch;
      {
        std::lock_guard lk(st->mu);
        if (st->value) co_return std::exchange(st->value, std::nullopt);
        if (st->sender_gone) co_return std::nullopt;
        ch = &st->slot.channel_on(ex);
      }
      if (!co_await detail::wait(*ch)) co_return std::nullopt;
    }
  }

  // An Env coroutine's wait, resumed through `env`: the value, or nullopt when the sender was
  // dropped without sending.
  struct EnvAwaiter {
    OneShotReceiver* r;
    std::shared_ptr<Env> env;
    bool await_ready() {
      std::lock_guard lk(r->st_->mu);
      return r->st_->value.has_value() || r->st_->sender_gone;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lk(r->st_->mu);
      if (r->st_->value.has_value() || r->st_->sender_gone) return false;
      r->st_->slot.handle = h;
      r->st_->slot.env = env;
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard lk(r->st_->mu);
      return std::exchange(r->st_->value, std::nullopt);
    }
  };
  EnvAwaiter recv(std::shared_ptr<Env> env) { return EnvAwaiter{this, std::move(env)}; }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lk(st->mu);
    st->receiver_gone = true;
    st->slot.handle = {};
    *st->slot.alive = false;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}
// Waits use the executor of the waiting task; `ex` is accepted for existing callers.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Executor) {
  return make_oneshot<T>();
}

}  // namespace corvane::runtime

#pragma once
// Notify: a single stored permit. notify_one() wakes one waiter, or lets the next wait pass at
// once; several notifies before a wait leave one permit.
#include <algorithm>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/wait_slot.h"

namespace corvane::runtime {

class Notify {
 public:
  Notify() = default;
  // For Asio tasks: waits use the executor of the waiting task, so `ex` is not needed.
  explicit Notify(Executor) {}
  // For a coroutine driven by `env` (the Raft loop): wait() resumes it through `env`.
  explicit Notify(std::shared_ptr<Env> env) : env_(std::move(env)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter, or stores the permit for the next wait.
  void notify_one() {
    std::vector<detail::EnvResume> later;
    {
      std::lock_guard lk(mu_);
      if (!asio_waiters_.empty()) {
        auto ch = std::move(asio_waiters_.front());
        asio_waiters_.pop_front();
        detail::wake(*ch);
      } else if (env_waiter_) {
        later.push_back(detail::EnvResume{env_, std::exchange(env_waiter_, {}), alive_});
        permit_ = true;  // taken by the resumed waiter, so notifies until then fold into this wake
      } else {
        permit_ = true;
      }
    }
    detail::run_all(later);
  }

  // An Asio task's wait: true when notified; false when cancelled or after close().
  Task<bool> notified() {
    const Executor ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<detail::WakeChannel>(ex, 1);
    {
      std::lock_guard lk(mu_);
      if (std::exchange(permit_, false)) co_return true;
      if (closed_) co_return false;
      asio_waiters_.push_back(ch);
    }
    const bool woken = co_await detail::wait(*ch);
    if (woken) co_return true;
    std::lock_guard lk(mu_);
    auto it = std::find(asio_waiters_.begin(), asio_waiters_.end(), ch);
    if (it != asio_waiters_.end()) {
      asio_waiters_.erase(it);
    } else if (!closed_) {
      permit_ = true;  // a wake-up raced with the cancellation: keep it for the next wait
    }
    co_return false;
  }

  // An Env coroutine's wait (one waiter at a time), resumed through the Env given at
  // construction. Notifies that arrive before it resumes fold into its wake.
  struct EnvAwaiter {
    Notify* n;
    bool await_ready() {
      std::lock_guard lk(n->mu_);
      return std::exchange(n->permit_, false);
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lk(n->mu_);
      if (std::exchange(n->permit_, false)) return false;
      n->env_waiter_ = h;
      return true;
    }
    void await_resume() {
      std::lock_guard lk(n->mu_);
      n->permit_ = false;
    }
  };
  EnvAwaiter wait() { return EnvAwaiter{this}; }

  // Ends every wait: Asio waits return false; no permit is stored any more.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& ch : asio_waiters_) ch->close();
    asio_waiters_.clear();
  }
  // The Env coroutine that waits here is being destroyed: a pending resumption is dropped.
  void abandon() {
    std::lock_guard lk(mu_);
    *alive_ = false;
    env_waiter_ = {};
  }

 private:
  std::shared_ptr<Env> env_;
  std::mutex mu_;
  bool permit_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<detail::WakeChannel>> asio_waiters_;
  std::coroutine_handle<> env_waiter_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::runtime

#pragma once
// What code that must also run in the deterministic simulator needs from its runtime: a clock,
// one-shot timers, a random source and a way to run work later. The simulator implements Env
// with virtual time; AsioEnv (runtime/asio_env.h) implements it on the task runtime.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/lazy_task.h"

namespace corvane::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
using Millis = std::chrono::milliseconds;

class Env {
 public:
  virtual ~Env() = default;
  // Monotonic time.
  virtual Instant now() const = 0;
  // Wall-clock milliseconds since 1970.
  virtual int64_t wall_unix_ms() const = 0;
  // Uniformly distributed 64-bit value.
  virtual uint64_t random_u64() = 0;
  // Runs `fn` later on this environment's executor, never inline. Safe to call
  // from any thread. Work posted to one Env runs one item at a time.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the executor once `when` has been reached; returns an id for
  // cancel_timer. A cancelled timer never runs.
  virtual uint64_t schedule_at(Instant when, std::function<void()> fn) = 0;
  virtual void cancel_timer(uint64_t id) = 0;
};

// Starts `task` detached on `env`'s executor.
inline void spawn(Env& env, LazyTask<void> task) {
  auto holder = std::make_shared<LazyTask<void>>(std::move(task));
  env.post([holder]() mutable { run_detached(std::move(*holder)); });
}

// Awaitable that suspends once and resumes through env.post: lets a busy task
// give other work on the executor a turn.
struct YieldAwaiter {
  Env* env;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { env->post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline YieldAwaiter yield_now(Env& env) { return YieldAwaiter{&env}; }

// Turns a callback-style operation into an awaitable. `start` receives the
// completion callback and may call it on any thread, at most once; the
// awaiting coroutine is resumed through `env.post`. When the awaiting frame is
// destroyed first (its task was torn down), a late completion is dropped.
template <class T>
class CallbackAwaiter {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool abandoned = false;
  };

 public:
  CallbackAwaiter(Env& env, std::function<void(std::function<void(T)>)> start)
      : env_(&env), start_(std::move(start)), st_(std::make_shared<State>()) {}
  CallbackAwaiter(CallbackAwaiter&&) = default;
  ~CallbackAwaiter() {
    if (st_) {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->abandoned = true;
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto st = st_;
    Env* env = env_;
    auto start = std::move(start_);
    // Nothing may touch `this` after start(): the coroutine can be resumed on
    // another thread as soon as the callback has run.
    start([st, env, h](T v) {
      {
        std::lock_guard<std::mutex> g(st->mu);
        if (st->abandoned || st->value) return;
        st->value.emplace(std::move(v));
      }
      env->post([st, h] {
        {
          std::lock_guard<std::mutex> g(st->mu);
          if (st->abandoned) return;
        }
        h.resume();
      });
    });
  }
  T await_resume() {
    std::lock_guard<std::mutex> g(st_->mu);
    return std::move(*st_->value);
  }

 private:
  Env* env_;
  std::function<void(std::function<void(T)>)> start_;
  std::shared_ptr<State> st_;
};

// Suspends the awaiting task until `at` (a timer on `env`).
struct SleepAwaiter {
  Env* env;
  Instant at;
  bool await_ready() const { return env->now() >= at; }
  void await_suspend(std::coroutine_handle<> h) const { env->schedule_at(at, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline SleepAwaiter sleep_until(Env& env, Instant at) { return SleepAwaiter{&env, at}; }
inline SleepAwaiter sleep_for(Env& env, Duration d) { return SleepAwaiter{&env, env.now() + d}; }

}  // namespace corvane::runtime

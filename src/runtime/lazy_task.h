#pragma once
// A lazy coroutine task for code that runs on an Env (the Raft core, the simulator) rather than
// directly on Asio.
//
// A `LazyTask<T>` starts when awaited (or when spawned through an Env). Completion resumes the
// awaiting coroutine by symmetric transfer, so deep chains do not grow the stack. Exceptions
// are not used across these tasks; an escaping exception terminates.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::runtime {

namespace detail {
struct LazyPromiseBase {
  std::coroutine_handle<> continuation;
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() const noexcept { std::terminate(); }
};
}  // namespace detail

template <class T = void>
class LazyTask;

namespace detail {
template <class T>
struct LazyPromise : LazyPromiseBase {
  std::optional<T> value;
  LazyTask<T> get_return_object() { return LazyTask<T>(std::coroutine_handle<LazyPromise>::from_promise(*this)); }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};
template <>
struct LazyPromise<void> : LazyPromiseBase {
  LazyTask<void> get_return_object();
  void return_void() const noexcept {}
};

// Owns a task's coroutine frame. Awaiting it starts the task and resumes the awaiter when the
// task ends.
template <class Promise>
class LazyFrame {
 public:
  using promise_type = Promise;
  using Handle = std::coroutine_handle<Promise>;

  LazyFrame() = default;
  explicit LazyFrame(Handle h) : h_(h) {}
  LazyFrame(LazyFrame&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  LazyFrame& operator=(LazyFrame&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  LazyFrame(const LazyFrame&) = delete;
  LazyFrame& operator=(const LazyFrame&) = delete;
  ~LazyFrame() { reset(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) noexcept {
    h_.promise().continuation = c;
    return h_;
  }

  Handle handle() const { return h_; }
  bool done() const { return !h_ || h_.done(); }

 protected:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  Handle h_;
};
}  // namespace detail

template <class T>
class [[nodiscard]] LazyTask : public detail::LazyFrame<detail::LazyPromise<T>> {
 public:
  using detail::LazyFrame<detail::LazyPromise<T>>::LazyFrame;
  T await_resume() { return std::move(*this->h_.promise().value); }
};

template <>
class [[nodiscard]] LazyTask<void> : public detail::LazyFrame<detail::LazyPromise<void>> {
 public:
  using LazyFrame::LazyFrame;
  void await_resume() const noexcept {}
  // Starts a root task that nobody awaits; the owner keeps the task (and with it the frame)
  // alive and may destroy it while it is suspended.
  void start() {
    if (h_ && !h_.done()) h_.resume();
  }
};

inline LazyTask<void> detail::LazyPromise<void>::get_return_object() {
  return LazyTask<void>(std::coroutine_handle<LazyPromise>::from_promise(*this));
}

// A fire-and-forget coroutine that owns its frame and frees it when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
};

inline Detached run_detached(LazyTask<void> t) { co_await t; }

}  // namespace corvane::runtime

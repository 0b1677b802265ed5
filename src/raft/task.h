// Runtime-neutral coroutine task used by the Raft core.
//
// A `Task<T>` is lazy: it starts when awaited (or when `spawn`ed through an
// `Env`). Completion resumes the awaiting coroutine by symmetric transfer, so
// deep chains do not grow the stack. Exceptions are not used across the core;
// an escaping exception terminates.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::raft {

namespace detail {
struct PromiseBase {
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
class Task;

namespace detail {
template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() { return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this)); }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};
template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() const noexcept {}
};

// Owns a task's coroutine frame. Awaiting it starts the task and resumes the
// awaiter when the task ends.
template <class Promise>
class TaskFrame {
 public:
  using promise_type = Promise;
  using Handle = std::coroutine_handle<Promise>;

  TaskFrame() = default;
  explicit TaskFrame(Handle h) : h_(h) {}
  TaskFrame(TaskFrame&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  TaskFrame& operator=(TaskFrame&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  TaskFrame(const TaskFrame&) = delete;
  TaskFrame& operator=(const TaskFrame&) = delete;
  ~TaskFrame() { reset(); }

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
class [[nodiscard]] Task : public detail::TaskFrame<detail::TaskPromise<T>> {
 public:
  using detail::TaskFrame<detail::TaskPromise<T>>::TaskFrame;
  T await_resume() { return std::move(*this->h_.promise().value); }
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskFrame<detail::TaskPromise<void>> {
 public:
  using TaskFrame::TaskFrame;
  void await_resume() const noexcept {}
  // Starts a root task that nobody awaits; the owner keeps the Task (and with
  // it the frame) alive and may destroy it while it is suspended.
  void start() {
    if (h_ && !h_.done()) h_.resume();
  }
};

inline Task<void> detail::TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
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

inline Detached run_detached(Task<void> t) { co_await t; }

}  // namespace corvane::raft

// Runtime-neutral channels of the Raft core: one-shot replies, the group
// mailbox with its loop waker, a watch cell and a bounded broadcast. Waiting
// coroutines are resumed through the Env of the waiter, never inline, so a
// sender never runs a receiver's code on its own stack.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "raft/env.h"

namespace corvane::raft {

// ---------------------------------------------------------------------------
// Waker: a single-waiter wake-up flag. notify() before the wait makes the wait
// return at once; several notifies collapse into one wake.
class Waker {
 public:
  explicit Waker(std::shared_ptr<Env> env) : env_(std::move(env)) {}

  void notify() {
    std::coroutine_handle<> h;
    {
      std::lock_guard<std::mutex> g(mu_);
      notified_ = true;
      h = std::exchange(waiter_, {});
    }
    if (h) {
      auto alive = alive_;
      env_->post([h, alive] {
        if (*alive) h.resume();
      });
    }
  }
  // Marks the waiting frame as gone: a pending wake is then dropped.
  void abandon() {
    std::lock_guard<std::mutex> g(mu_);
    *alive_ = false;
    waiter_ = {};
  }

  struct Awaiter {
    Waker* w;
    bool await_ready() {
      std::lock_guard<std::mutex> g(w->mu_);
      return std::exchange(w->notified_, false);
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard<std::mutex> g(w->mu_);
      if (std::exchange(w->notified_, false)) return false;
      w->waiter_ = h;
      return true;
    }
    void await_resume() {
      std::lock_guard<std::mutex> g(w->mu_);
      w->notified_ = false;
    }
  };
  Awaiter wait() { return Awaiter{this}; }

 private:
  std::shared_ptr<Env> env_;
  std::mutex mu_;
  bool notified_ = false;
  std::coroutine_handle<> waiter_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---------------------------------------------------------------------------
// One-shot reply channel.
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::coroutine_handle<> waiter;
  std::shared_ptr<Env> waiter_env;
  std::shared_ptr<bool> waiter_alive;

  void wake_locked(std::unique_lock<std::mutex>& lk) {
    auto h = std::exchange(waiter, {});
    auto env = waiter_env;
    auto alive = waiter_alive;
    lk.unlock();
    if (h && env) {
      env->post([h, alive] {
        if (!alive || *alive) h.resume();
      });
    }
  }
};

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<OneShotState<T>> st) : st_(std::move(st)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Answers once; false when the receiver has gone away (the answer is dropped).
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::unique_lock<std::mutex> lk(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(v));
    st->wake_locked(lk);
    return true;
  }
  bool receiver_alive() const {
    if (!st_) return false;
    std::lock_guard<std::mutex> g(st_->mu);
    return !st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    std::unique_lock<std::mutex> lk(st->mu);
    st->sender_gone = true;
    st->wake_locked(lk);
  }
  std::shared_ptr<OneShotState<T>> st_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<OneShotState<T>> st) : st_(std::move(st)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (!st_) return;
    std::lock_guard<std::mutex> g(st_->mu);
    st_->receiver_gone = true;
    st_->waiter = {};
    if (st_->waiter_alive) *st_->waiter_alive = false;
  }

  // Non-blocking: the answer if one arrived (taking it), nullopt otherwise.
  std::optional<T> try_take() {
    std::lock_guard<std::mutex> g(st_->mu);
    return std::exchange(st_->value, std::nullopt);
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->sender_gone && !st_->value;
  }

  // Awaits the answer: the value, or nullopt when the sender was dropped
  // without answering. `env` is the executor of the awaiting task.
  struct Awaiter {
    ReplyReceiver* r;
    std::shared_ptr<Env> env;
    bool await_ready() {
      std::lock_guard<std::mutex> g(r->st_->mu);
      return r->st_->value.has_value() || r->st_->sender_gone;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard<std::mutex> g(r->st_->mu);
      if (r->st_->value.has_value() || r->st_->sender_gone) return false;
      r->st_->waiter = h;
      r->st_->waiter_env = env;
      r->st_->waiter_alive = std::make_shared<bool>(true);
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard<std::mutex> g(r->st_->mu);
      return std::exchange(r->st_->value, std::nullopt);
    }
  };
  Awaiter recv(std::shared_ptr<Env> env) { return Awaiter{this, std::move(env)}; }

 private:
  std::shared_ptr<OneShotState<T>> st_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> one_shot() {
  auto st = std::make_shared<OneShotState<T>>();
  return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Unbounded multi-producer mailbox. Sending never waits; it fails only when
// the receiving node has ended. Each push notifies the node's loop waker.
template <class M>
class MailboxState {
 public:
  explicit MailboxState(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

  bool push(M m) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      q_.push_back(std::move(m));
    }
    waker_->notify();
    return true;
  }
  std::optional<M> try_pop() {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.empty()) return std::nullopt;
    M m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  // Closes the mailbox and drops what is queued (their replies see closed).
  void close() {
    std::deque<M> drop;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      drop.swap(q_);
    }
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<M> q_;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

// ---------------------------------------------------------------------------
// Watch cell: the latest value plus a version; readers poll or borrow it.
template <class T>
class Watch {
 public:
  explicit Watch(T init) : value_(std::move(init)) {}
  void publish(T v) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(v);
    ++version_;
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    ++version_;
  }
  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  uint64_t version() const {
    std::lock_guard<std::mutex> g(mu_);
    return version_;
  }
  bool sender_closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Bounded broadcast: every receiver sees every value sent after it subscribed,
// unless it falls more than `capacity` values behind, in which case it is told
// how many it lost and continues with the oldest value still held.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  explicit Broadcast(size_t capacity) : capacity_(capacity) {}

  class Receiver {
   public:
    Receiver(std::shared_ptr<Broadcast> b, uint64_t next) : b_(std::move(b)), next_(next) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (b_) b_->receivers_.fetch_sub(1);
    }
    struct Item {
      std::optional<T> value;  // empty when nothing is pending
      uint64_t lagged = 0;     // values lost before `value`
    };
    Item try_recv() {
      std::lock_guard<std::mutex> g(b_->mu_);
      Item it;
      uint64_t oldest = b_->base_;
      if (next_ < oldest) {
        it.lagged = oldest - next_;
        next_ = oldest;
      }
      if (next_ < b_->base_ + b_->buf_.size()) {
        it.value = b_->buf_[next_ - b_->base_];
        ++next_;
      }
      return it;
    }

   private:
    std::shared_ptr<Broadcast> b_;
    uint64_t next_;
  };

  Receiver subscribe() {
    receivers_.fetch_add(1);
    std::lock_guard<std::mutex> g(mu_);
    return Receiver(this->shared_from_this(), base_ + buf_.size());
  }
  size_t receiver_count() const { return receivers_.load(); }
  // Sends to the current receivers; false (value dropped) when there are none.
  bool send(T v) {
    if (receivers_.load() == 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    buf_.push_back(std::move(v));
    while (buf_.size() > capacity_) {
      buf_.pop_front();
      ++base_;
    }
    return true;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::deque<T> buf_;
  uint64_t base_ = 0;
  std::atomic<size_t> receivers_{0};
};

}  // namespace corvane::raft

#pragma once
// Starting a task on the thread that has the work in hand.
//
// A task spawned on the runtime normally begins on a runtime thread: the spawning thread posts
// it and some worker picks it up, a hand-over that costs tens of microseconds when the workers
// sleep. A StartHereExecutor wraps an executor so that the first piece of work it is given on
// a thread armed by a StartHereScope runs at once on that thread; everything after that (the
// task's resumption after its first real wait, later posts) goes to the wrapped executor as
// usual. Wrapped in a strand, the first step runs inside the strand exactly as it would on a
// worker: work posted to the strand meanwhile waits for it, so the strand's one-at-a-time rule
// holds across the hand-over.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace corvane::runtime {

namespace detail {
// Work handed to a StartHereExecutor with blocking.never while a StartHereScope is open on
// this thread; the scope runs it when it closes.
struct DeferredWork {
  virtual ~DeferredWork() = default;
  virtual void run() = 0;
};
template <typename F>
struct DeferredFn final : DeferredWork {
  explicit DeferredFn(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};

inline thread_local bool start_here_armed = false;
inline thread_local std::vector<std::unique_ptr<DeferredWork>>* start_here_deferred = nullptr;
}  // namespace detail

// Arms the calling thread for its scope: the first piece of work a StartHereExecutor is given
// on this thread (allowed to block, so not a post) runs here at once. Work it posts meanwhile
// (the strand's next turn, a task's completion) runs here too, right after the scope's body,
// instead of waking a runtime thread; anything later goes to the runtime.
class StartHereScope {
 public:
  StartHereScope() {
    detail::start_here_armed = true;
    detail::start_here_deferred = &deferred_;
  }
  ~StartHereScope() {
    detail::start_here_armed = false;
    detail::start_here_deferred = nullptr;
    for (auto& work : deferred_) work->run();
  }
  StartHereScope(const StartHereScope&) = delete;
  StartHereScope& operator=(const StartHereScope&) = delete;

 private:
  std::vector<std::unique_ptr<detail::DeferredWork>> deferred_;
};

template <typename Inner>
class StartHereExecutor {
 public:
  explicit StartHereExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <typename P>
    requires boost::asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <typename P>
    requires boost::asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    using Out = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return StartHereExecutor<Out>(boost::asio::require(inner_, p));
  }
  template <typename P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    using Out = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return StartHereExecutor<Out>(boost::asio::prefer(inner_, p));
  }

  template <typename F>
  void execute(F&& f) const {
    namespace execution = boost::asio::execution;
    const bool may_block = boost::asio::query(inner_, execution::blocking) != execution::blocking.never;
    if (detail::start_here_armed && may_block) {
      detail::start_here_armed = false;
      std::decay_t<F> fn(std::forward<F>(f));
      fn();
      return;
    }
    if (detail::start_here_deferred != nullptr && !may_block) {
      detail::start_here_deferred->push_back(std::make_unique<detail::DeferredFn<std::decay_t<F>>>(std::forward<F>(f)));
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  const Inner& inner() const noexcept { return inner_; }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace corvane::runtime

#pragma once
// An Env on the task runtime: work and timers run on one strand of the runtime (so one item at
// a time), the clock is the steady clock and random numbers come from a seeded generator.
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/env.h"
#include "runtime/task_runtime.h"

namespace corvane::runtime {

class AsioEnv final : public Env, public std::enable_shared_from_this<AsioEnv> {
 public:
  // `strand` must be a strand (TaskRuntime::make_strand) for work to run one item at a time.
  static std::shared_ptr<AsioEnv> make(Executor strand, std::uint64_t seed = std::random_device{}()) {
    return std::shared_ptr<AsioEnv>(new AsioEnv(std::move(strand), seed));
  }

  Instant now() const override { return Clock::now(); }
  int64_t wall_unix_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  uint64_t random_u64() override {
    std::lock_guard lk(mu_);
    return rng_();
  }
  void post(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }
  uint64_t schedule_at(Instant when, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(strand_, when);
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_id_;
      timers_.emplace(id, timer);
    }
    std::weak_ptr<AsioEnv> self = weak_from_this();
    timer->async_wait([self, id, fn = std::move(fn)](const boost::system::error_code& ec) {
      auto env = self.lock();
      if (!env) return;
      bool live;
      {
        std::lock_guard lk(env->mu_);
        live = env->timers_.erase(id) == 1;
      }
      // A timer cancelled after it fired but before this ran is not run either.
      if (!ec && live) fn();
    });
    return id;
  }
  void cancel_timer(uint64_t id) override {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lk(mu_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      timer = std::move(it->second);
      timers_.erase(it);
    }
    asio::post(strand_, [timer] { timer->cancel(); });
  }

  const Executor& executor() const { return strand_; }

 private:
  AsioEnv(Executor strand, std::uint64_t seed) : strand_(std::move(strand)), rng_(seed) {}

  Executor strand_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace corvane::runtime

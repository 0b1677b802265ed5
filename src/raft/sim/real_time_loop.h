#pragma once
// A real-time executor for Raft nodes outside the simulator (integration tests, benchmarks):
// other threads (a WAL's I/O thread, a transport) post into it; only the thread inside
// run_until / run_for / drain runs its work.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "raft/runtime_names.h"

namespace corvane::raft::sim {

class RealTimeLoop final : public Env {
 public:
  explicit RealTimeLoop(uint64_t seed = 7) : rng_(seed) {}

  Instant now() const override { return Clock::now(); }
  int64_t wall_unix_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  uint64_t random_u64() override {
    std::lock_guard<std::mutex> g(mu_);
    return rng_();
  }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ready_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  uint64_t schedule_at(Instant when, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = ++seq_;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    ids_[id] = when;
    return id;
  }
  void cancel_timer(uint64_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

  // Runs work until `done` holds (true) or `timeout` passes (false).
  bool run_until(const std::function<bool()>& done, Duration timeout) {
    const Instant deadline = Clock::now() + timeout;
    while (!done()) {
      auto fn = next(deadline, /*idle_exit=*/false);
      if (!fn) return done();
      (*fn)();
    }
    return true;
  }
  // Runs for `d` whatever happens.
  void run_for(Duration d) {
    run_until([] { return false; }, d);
  }
  // Runs until nothing is queued and no timer is set (true), or `timeout` passes (false).
  bool drain(Duration timeout) {
    const Instant deadline = Clock::now() + timeout;
    for (;;) {
      auto fn = next(deadline, /*idle_exit=*/true);
      if (!fn) return idle();
      (*fn)();
    }
  }

 private:
  bool idle() {
    std::lock_guard<std::mutex> g(mu_);
    return ready_.empty() && timers_.empty();
  }
  std::optional<std::function<void()>> next(Instant deadline, bool idle_exit) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!ready_.empty()) {
        auto fn = std::move(ready_.front());
        ready_.pop_front();
        return fn;
      }
      Instant now = Clock::now();
      if (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto it = timers_.begin();
        auto fn = std::move(it->second);
        ids_.erase(it->first.second);
        timers_.erase(it);
        return fn;
      }
      if (now >= deadline) return std::nullopt;
      if (idle_exit && timers_.empty()) {
        // Nothing left unless an I/O thread still posts: give it a moment.
        if (!cv_.wait_for(lk, Millis(20), [&] { return !ready_.empty(); })) return std::nullopt;
        continue;
      }
      Instant until = deadline;
      if (!timers_.empty()) until = std::min(until, timers_.begin()->first.first);
      cv_.wait_until(lk, until);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<Instant, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Instant> ids_;
  uint64_t seq_ = 0;
  std::mt19937_64 rng_;
};


}  // namespace corvane::raft::sim

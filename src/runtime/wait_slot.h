#pragma once
// How a receiver of the channels in runtime/channels.h waits. A task on the Asio runtime waits
// on a one-slot wake channel made with the executor it runs on; a coroutine driven by an Env
// (runtime/env.h) leaves its handle and is resumed through that Env's post, never inline, so a
// sender never runs a receiver's code on its own stack. Both may be used from any thread.
#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/env.h"
#include "runtime/task_runtime.h"

namespace corvane::runtime::detail {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void wake(WakeChannel& ch) { ch.try_send(boost::system::error_code{}); }

// Waits for a wake-up. Returns false when the wait was cancelled or the channel closed.
inline Task<bool> wait(WakeChannel& ch) {
  auto [ec] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A resumption to run once the channel's lock is released.
struct EnvResume {
  std::shared_ptr<Env> env;
  std::coroutine_handle<> handle;
  std::shared_ptr<bool> alive;  // false once the waiting frame is gone

  void run() const {
    if (!env || !handle) return;
    env->post([h = handle, alive = alive] {
      if (!alive || *alive) h.resume();
    });
  }
};

// One receiver's waiting place; guarded by its channel's mutex.
struct WaitSlot {
  std::shared_ptr<WakeChannel> channel;  // made at the receiver's first Asio wait
  std::coroutine_handle<> handle;        // an Env coroutine waiting now
  std::shared_ptr<Env> env;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Wakes whoever waits here; an Env resumption is appended to `later`.
  void wake_locked(std::vector<EnvResume>& later) {
    if (channel) wake(*channel);
    if (handle) later.push_back(EnvResume{env, std::exchange(handle, {}), alive});
  }
  // The channel of an Asio wait on `ex`, made on first use (and again when the receiver moved
  // to another executor, so the wake-up resumes it on its own strand).
  WakeChannel& channel_on(const Executor& ex) {
    if (!channel || channel->get_executor() != ex) channel = std::make_shared<WakeChannel>(ex, 1);
    return *channel;
  }
};

inline void run_all(const std::vector<EnvResume>& later) {
  for (const auto& r : later) r.run();
}

}  // namespace corvane::runtime::detail

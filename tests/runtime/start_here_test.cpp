#include "runtime/start_here.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/task_runtime.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::thread::id first_step;
  std::thread::id after_wait;
};

// Records the thread of its first step and of its step after a timer wait.
Task<void> two_steps(Seen* seen, std::promise<void>* done) {
  seen->first_step = std::this_thread::get_id();
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  seen->after_wait = std::this_thread::get_id();
  done->set_value();
}

TEST(StartHereTest, FirstStepRunsOnTheArmedThreadAndLaterStepsOnTheRuntime) {
  TaskRuntime rt(2);
  rt.start();
  struct Case {
    const char* what;
    bool armed;
  };
  for (const Case c : {Case{"armed", true}, Case{"not armed", false}}) {
    SCOPED_TRACE(c.what);
    Seen seen;
    std::promise<void> done;
    {
      std::optional<StartHereScope> here;
      if (c.armed) here.emplace();
      asio::co_spawn(rt.make_start_here_strand(), two_steps(&seen, &done), asio::detached);
      // The scope is spent by the first step: the next task goes to the runtime.
      if (c.armed) EXPECT_EQ(seen.first_step, std::this_thread::get_id());
    }
    done.get_future().get();
    if (!c.armed) EXPECT_NE(seen.first_step, std::this_thread::get_id());
    EXPECT_NE(seen.after_wait, std::this_thread::get_id());
  }
  rt.stop();
}

TEST(StartHereTest, ATaskThatNeverWaitsCompletesWithoutTheRuntime) {
  TaskRuntime rt(2);
  rt.start();
  std::thread::id ran, completed;
  {
    StartHereScope here;
    auto step = [&]() -> Task<void> {
      ran = std::this_thread::get_id();
      co_return;
    };
    asio::co_spawn(rt.make_start_here_strand(), step(),
                   [&](std::exception_ptr) { completed = std::this_thread::get_id(); });
    EXPECT_EQ(ran, std::this_thread::get_id());
  }
  // The completion was posted (never run inside the task's own call) and ran when the scope
  // closed, on this thread.
  EXPECT_EQ(completed, std::this_thread::get_id());
  rt.stop();
}

TEST(StartHereTest, StrandWorkPostedDuringTheFirstStepWaitsForIt) {
  TaskRuntime rt(4);
  rt.start();
  for (int round = 0; round < 50; ++round) {
    Executor strand = rt.make_start_here_strand();
    std::atomic<bool> inside{false};
    std::atomic<bool> overlap{false};
    std::promise<void> posted_ran;
    auto first = [&]() -> Task<void> {
      inside = true;
      // Another thread posts to the strand while this step runs here.
      std::thread poster([&] {
        asio::post(strand, [&] {
          if (inside.load()) overlap = true;
          posted_ran.set_value();
        });
      });
      poster.join();
      std::this_thread::sleep_for(2ms);
      inside = false;
      co_return;
    };
    {
      StartHereScope here;
      asio::co_spawn(strand, first(), asio::detached);
    }
    posted_ran.get_future().get();
    EXPECT_FALSE(overlap.load()) << round;
  }
  rt.stop();
}

}  // namespace
}  // namespace corvane::runtime

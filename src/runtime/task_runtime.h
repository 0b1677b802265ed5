#pragma once
// The multi-threaded task runtime every program runs its network and coordination work on:
// one Boost.Asio io_context driven by a pool of threads, with C++20 coroutines as tasks.
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/start_here.h"

namespace corvane::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T = void>
using Task = asio::awaitable<T>;

class TaskRuntime {
 public:
  // threads == 0 picks the number of hardware threads.
  explicit TaskRuntime(std::size_t threads = 0);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts the worker threads; idempotent.
  void start();
  // Lets the threads finish the queued work and return, then joins them. Pending tasks that
  // wait forever keep the threads alive, so callers cancel their tasks first; `stop` does not wait.
  void drain();
  // Stops the io_context at once and joins the threads. Unfinished tasks are dropped.
  void stop();

  asio::io_context& io_context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // A fresh strand: handlers posted to it never run concurrently.
  Executor make_strand() { return asio::make_strand(io_); }
  // A fresh strand whose first task may start on the spawning thread (see StartHereScope).
  Executor make_start_here_strand() {
    return asio::strand<StartHereExecutor<asio::io_context::executor_type>>(
        StartHereExecutor<asio::io_context::executor_type>(io_.get_executor()));
  }
  std::size_t thread_count() const { return thread_count_; }

  // Starts a detached task; an exception escaping it is logged and swallowed.
  void spawn(Task<void> task);

 private:
  void join();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::size_t thread_count_;
  std::atomic<bool> started_{false};
};

}  // namespace corvane::runtime

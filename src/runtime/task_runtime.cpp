#include "runtime/task_runtime.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace corvane::runtime {

TaskRuntime::TaskRuntime(std::size_t threads)
    : io_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads)),
      thread_count_(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads) {
  guard_.emplace(io_.get_executor());
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

void TaskRuntime::drain() {
  guard_.reset();
  join();
}

void TaskRuntime::stop() {
  guard_.reset();
  io_.stop();
  join();
}

void TaskRuntime::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void TaskRuntime::spawn(Task<void> task) {
  asio::co_spawn(io_.get_executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::error("[Runtime] task failed: {}", ex.what());
    } catch (...) {
      spdlog::error("[Runtime] task failed with an unknown exception");
    }
  });
}

}  // namespace corvane::runtime

#pragma once
// One compaction pool ("kv" or "graph"): dedicated threads taking run-once tasks from a FIFO,
// growing and shrinking on request, stopping without running what is still queued.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::engine::background {

using PoolTask = std::function<void()>;

// Names the calling thread (the first 15 bytes reach the operating system).
void set_current_thread_name(const std::string& name);

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(std::string name) : name_(std::move(name)) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const std::string& name() const { return name_; }
  // Appends a task and wakes one waiting thread.
  void submit(PoolTask task);
  size_t queued_len() const;
  uint64_t busy() const { return busy_.load(std::memory_order_acquire); }

  // Grows or shrinks to `target` threads; new threads are named thread_prefix + "-" + index.
  void resize(size_t target, const std::string& thread_prefix);
  // Live threads (ended ones are dropped first).
  size_t thread_count();
  // Sets the stop flag, wakes every thread and joins them. Queued tasks are dropped.
  void stop_and_join();

 private:
  struct Handle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  static void run(std::shared_ptr<WorkerPool> pool, std::string thread_name, std::shared_ptr<std::atomic<bool>> ended);
  bool claim_shrink_slot();
  void reap_locked();  // requires handles_mu_

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PoolTask> queue_;
  std::atomic<uint64_t> shrink_slots_{0};
  std::atomic<uint64_t> busy_{0};
  std::atomic<bool> stop_{false};
  std::mutex handles_mu_;
  std::vector<Handle> handles_;
};

}  // namespace corvane::engine::background

#include "engine/background/worker_pool.h"

#include <pthread.h>

#include "metrics/families.h"
#include "util/logging.h"

namespace corvane::engine::background {

namespace {
// Never destroyed: threads left running at exit still log through it, and the logging
// registry's teardown must not drop the last reference to a logger they are using.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background::worker"));
  return *l;
}
}  // namespace

void set_current_thread_name(const std::string& name) {
  std::string os = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os.c_str());
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::submit(PoolTask task) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

size_t WorkerPool::queued_len() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

bool WorkerPool::claim_shrink_slot() {
  uint64_t n = shrink_slots_.load(std::memory_order_acquire);
  while (n > 0)
    if (shrink_slots_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  return false;
}

void WorkerPool::run(std::shared_ptr<WorkerPool> pool, std::string name, std::shared_ptr<std::atomic<bool>> ended) {
  set_current_thread_name(name);
  log()->debug("[{}] worker thread started", name);
  auto& gauge = metrics::lsm_compactor_active_threads().with({pool->name_});
  for (;;) {
    PoolTask task;
    {
      std::unique_lock lk(pool->mu_);
      for (;;) {
        if (pool->claim_shrink_slot()) {
          log()->debug("[{}] shrink slot claimed (idle), exiting", name);
          ended->store(true);
          return;
        }
        if (!pool->queue_.empty()) {
          task = std::move(pool->queue_.front());
          pool->queue_.pop_front();
          break;
        }
        if (pool->stop_.load()) {
          log()->debug("[{}] shutdown signal received, exiting", name);
          ended->store(true);
          return;
        }
        pool->cv_.wait(lk);
      }
    }
    log()->debug("[{}] executing task", name);
    pool->busy_.fetch_add(1);
    gauge.inc();
    std::string failure;
    bool failed = false;
    try {
      task();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "<non-string panic>";
    }
    task = nullptr;
    gauge.dec();
    pool->busy_.fetch_sub(1);
    if (failed)
      log()->error("[{}] task panicked, worker continuing: {}", name, failure);
    else
      log()->debug("[{}] task complete", name);
    if (pool->stop_.load()) {
      log()->debug("[{}] shutdown after task, exiting", name);
      ended->store(true);
      return;
    }
    if (pool->claim_shrink_slot()) {
      log()->debug("[{}] shrink slot claimed (post-task), exiting", name);
      ended->store(true);
      return;
    }
  }
}

void WorkerPool::reap_locked() {
  std::vector<Handle> live;
  for (auto& h : handles_) {
    if (h.ended->load()) {
      if (h.thread.joinable()) h.thread.join();
    } else {
      live.push_back(std::move(h));
    }
  }
  handles_ = std::move(live);
}

void WorkerPool::resize(size_t target, const std::string& prefix) {
  std::lock_guard lk(handles_mu_);
  reap_locked();
  size_t current = handles_.size();
  log()->info("[BackgroundWorker] resize {} pool {} → {}", name_, current, target);
  if (current < target) {
    shrink_slots_.store(0);
    for (size_t i = current; i < target; ++i) {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      std::thread t(&WorkerPool::run, shared_from_this(), prefix + "-" + std::to_string(i), ended);
      handles_.push_back(Handle{std::move(t), ended});
    }
  } else if (target < current) {
    // Set, not added to: retirements still pending are part of `current` (those threads are
    // still running), so the pool ends at `target` however many shrinks came before.
    shrink_slots_.store(current - target);
    std::lock_guard q(mu_);
    cv_.notify_all();
  }
}

size_t WorkerPool::thread_count() {
  std::lock_guard lk(handles_mu_);
  reap_locked();
  return handles_.size();
}

void WorkerPool::stop_and_join() {
  {
    std::lock_guard lk(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
  std::vector<Handle> hs;
  {
    std::lock_guard lk(handles_mu_);
    hs = std::move(handles_);
    handles_.clear();
  }
  for (auto& h : hs)
    if (h.thread.joinable()) {
      if (h.thread.get_id() == std::this_thread::get_id())
        h.thread.detach();
      else
        h.thread.join();
    }
  std::deque<PoolTask> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(queue_);
  }
}

}  // namespace corvane::engine::background

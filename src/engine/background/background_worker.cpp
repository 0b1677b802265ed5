#include "engine/background/background_worker.h"

#include <algorithm>

#include "engine/background/worker_pool.h"
#include "metrics/families.h"
#include "util/logging.h"

namespace corvane::engine::background {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::background");
  return l;
}
}  // namespace

BackgroundWorker::BackgroundWorker(uint64_t flush_threads, uint64_t compaction_threads) {
  flush_threads = std::max<uint64_t>(flush_threads, 1);
  compaction_threads = std::max<uint64_t>(compaction_threads, 1);
  {
    std::lock_guard hl(flush_handles_mu_);
    for (uint64_t i = 0; i < flush_threads; ++i) spawn_flush_thread_locked(i);
  }
  for (uint64_t i = 0; i < compaction_threads; ++i) compaction_threads_.emplace_back([this] { compaction_loop(); });
}

BackgroundWorker::~BackgroundWorker() { shutdown(); }

bool BackgroundWorker::schedule_flush(uint32_t cf_id, FlushJob job, size_t memtables) {
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    log()->info("[BackgroundWorker] scheduling flush of {} immutable memtable(s)", memtables);
    flush_queue_.push_back(QueuedFlush{cf_id, std::move(job), memtables});
    metrics::lsm_flush_queue_depth().get().set(static_cast<double>(flush_queue_.size()));
  }
  flush_cv_.notify_all();
  return true;
}

bool BackgroundWorker::request_compaction(CompactionRequest request) {
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    bool queued = std::any_of(compaction_queue_.begin(), compaction_queue_.end(),
                              [&](const CompactionRequest& r) { return r.cf_id == request.cf_id; });
    if (!queued) compaction_queue_.push_back(std::move(request));
  }
  compaction_cv_.notify_one();
  return true;
}

void BackgroundWorker::set_compaction_handler(CompactionHandler handler) {
  {
    std::lock_guard lk(mu_);
    compaction_handler_ = std::move(handler);
  }
  compaction_cv_.notify_all();
}

void BackgroundWorker::pause_compaction() {
  std::lock_guard lk(mu_);
  compaction_paused_ = true;
}

void BackgroundWorker::resume_compaction() {
  {
    std::lock_guard lk(mu_);
    compaction_paused_ = false;
  }
  compaction_cv_.notify_all();
}

bool BackgroundWorker::compaction_paused() const {
  std::lock_guard lk(mu_);
  return compaction_paused_;
}

void BackgroundWorker::wait_for_flushes() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return shut_down_ || (flush_queue_.empty() && running_flushes_ == 0); });
}

void BackgroundWorker::spawn_flush_thread_locked(size_t index) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    ++flush_live_;
  }
  std::string name = "flush-" + std::to_string(index);
  flush_threads_.push_back(FlushThread{std::thread([this, name, ended] { flush_loop(name, ended); }), ended});
}

void BackgroundWorker::reap_flush_threads_locked() {
  std::vector<FlushThread> live;
  for (auto& t : flush_threads_) {
    if (t.ended->load()) {
      if (t.thread.joinable()) t.thread.join();
    } else {
      live.push_back(std::move(t));
    }
  }
  flush_threads_ = std::move(live);
}

bool BackgroundWorker::claim_flush_shrink_slot_locked() {
  // The last thread never retires: queued flushes (and close, which waits for them) need one.
  if (flush_shrink_slots_ == 0 || flush_live_ <= 1) return false;
  --flush_shrink_slots_;
  --flush_live_;
  return true;
}

uint64_t BackgroundWorker::flush_threads() {
  std::lock_guard hl(flush_handles_mu_);
  reap_flush_threads_locked();
  std::lock_guard lk(mu_);
  return flush_live_;
}

void BackgroundWorker::resize_flush_pool(size_t target) {
  target = std::max<size_t>(target, 1);
  std::lock_guard hl(flush_handles_mu_);
  reap_flush_threads_locked();
  size_t current = 0;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    // Live threads, those that still have to retire included.
    current = flush_live_;
    log()->info("[BackgroundWorker] resize flush pool {} → {}", current, target);
    if (current < target) {
      flush_shrink_slots_ = 0;  // cancels retirements not yet claimed
    } else if (target < current) {
      // Set, not added to: retirements still pending are part of `current`, so the pool ends at
      // `target` however many shrinks came before.
      flush_shrink_slots_ = current - target;
    }
  }
  if (target < current) {
    flush_cv_.notify_all();
    return;
  }
  for (size_t i = current; i < target; ++i) spawn_flush_thread_locked(i);
}

size_t BackgroundWorker::flush_queue_depth() const {
  std::lock_guard lk(mu_);
  return flush_queue_.size();
}

size_t BackgroundWorker::pending_compactions() const {
  std::lock_guard lk(mu_);
  return compaction_queue_.size();
}

bool BackgroundWorker::is_shut_down() const {
  std::lock_guard lk(mu_);
  return shut_down_;
}

void BackgroundWorker::shutdown() {
  std::lock_guard hl(flush_handles_mu_);
  {
    std::lock_guard lk(mu_);
    if (shut_down_ && flush_threads_.empty() && compaction_threads_.empty()) return;
    shut_down_ = true;
    log()->info("[BackgroundWorker] shutting down");
    // Queued flushes still run: the flush threads drain the queue before they exit.
    compaction_queue_.clear();
  }
  flush_cv_.notify_all();
  compaction_cv_.notify_all();
  idle_cv_.notify_all();
  for (auto& t : flush_threads_) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() != std::this_thread::get_id())
      t.thread.join();
    else
      t.thread.detach();
  }
  for (auto& t : compaction_threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join(); else if (t.joinable()) t.detach();
  std::lock_guard lk(mu_);
  flush_threads_.clear();
  compaction_threads_.clear();
  log()->info("[BackgroundWorker] shutdown complete");
}

void BackgroundWorker::flush_loop(const std::string& name, const std::shared_ptr<std::atomic<bool>>& ended) {
  set_current_thread_name(name);
  log()->debug("[{}] flush worker thread started", name);
  std::unique_lock lk(mu_);
  auto runnable = [&](const QueuedFlush& q) { return flushing_cfs_.count(q.cf_id) == 0; };
  auto retire = [&](const char* when) {
    log()->debug("[{}] shrink slot claimed ({}), exiting", name, when);
    ended->store(true);
  };
  for (;;) {
    auto it = flush_queue_.end();
    bool retiring = false;
    flush_cv_.wait(lk, [&] {
      if (claim_flush_shrink_slot_locked()) return retiring = true;
      it = std::find_if(flush_queue_.begin(), flush_queue_.end(), runnable);
      return it != flush_queue_.end() || (shut_down_ && flush_queue_.empty());
    });
    if (retiring) {
      retire("idle");
      // A job this thread could not take may be runnable for another one now.
      flush_cv_.notify_all();
      return;
    }
    if (it == flush_queue_.end()) {
      --flush_live_;
      ended->store(true);
      log()->debug("[{}] shutdown signal received, exiting", name);
      return;
    }
    // Take the first runnable job and up to 32 runnable jobs behind it. Jobs of a column family
    // flushing on another thread stay queued, so each column family keeps its order.
    std::vector<QueuedFlush> batch;
    size_t memtables = 0;
    while (it != flush_queue_.end() && batch.size() <= kMaxMergedFlushTasks) {
      if (runnable(*it)) {
        memtables += it->memtables;
        batch.push_back(std::move(*it));
        it = flush_queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& q : batch) flushing_cfs_.insert(q.cf_id);
    ++running_flushes_;
    metrics::lsm_flush_queue_depth().get().set(static_cast<double>(flush_queue_.size()));
    if (batch.size() > 1)
      log()->info("[{}] merged {} additional flush tasks into batch of {}", name, batch.size() - 1, memtables);
    lk.unlock();
    log()->debug("[{}] executing flush task", name);
    bool failed = false;
    for (auto& q : batch) {
      try {
        q.job();
      } catch (const std::exception& e) {
        failed = true;
        log()->error("[{}] flush task panicked, worker continuing: {}", name, e.what());
      } catch (...) {
        failed = true;
        log()->error("[{}] flush task panicked, worker continuing: {}", name, "<non-string panic>");
      }
      q.job = nullptr;
    }
    if (!failed) log()->debug("[{}] flush task complete", name);
    lk.lock();
    for (const auto& q : batch) flushing_cfs_.erase(flushing_cfs_.find(q.cf_id));
    --running_flushes_;
    flush_cv_.notify_all();
    if (flush_queue_.empty() && running_flushes_ == 0) idle_cv_.notify_all();
    if (claim_flush_shrink_slot_locked()) {
      retire("post-task");
      return;
    }
  }
}

void BackgroundWorker::compaction_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    compaction_cv_.wait(lk, [&] {
      return shut_down_ || (!compaction_paused_ && compaction_handler_ && !compaction_queue_.empty());
    });
    if (shut_down_) return;
    CompactionRequest req = std::move(compaction_queue_.front());
    compaction_queue_.pop_front();
    CompactionHandler handler = compaction_handler_;
    lk.unlock();
    metrics::lsm_compactor_active_threads().with({"kv"}).inc();
    try {
      handler(req);
    } catch (const std::exception& e) {
      log()->error("[compaction] task panicked, worker continuing: {}", e.what());
    } catch (...) {
      log()->error("[compaction] task panicked, worker continuing: {}", "<non-string panic>");
    }
    metrics::lsm_compactor_active_threads().with({"kv"}).dec();
    lk.lock();
  }
}

}  // namespace corvane::engine::background

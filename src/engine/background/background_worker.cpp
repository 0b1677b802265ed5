#include "engine/background/background_worker.h"

#include <algorithm>

#include "engine/background/worker_pool.h"
#include "metrics/families.h"
#include "util/logging.h"

namespace corvane::engine::background {

namespace {
// Never destroyed: threads left running at exit still log through it, and the logging
// registry's teardown must not drop the last reference to a logger they are using.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background"));
  return *l;
}

// The worker whose pool thread this is, if any.
thread_local const void* current_pool = nullptr;
}  // namespace

BackgroundWorker::BackgroundWorker(uint64_t flush_threads, uint64_t compaction_threads) {
  flush_threads = std::max<uint64_t>(flush_threads, 1);
  compaction_threads = std::max<uint64_t>(compaction_threads, 1);
  {
    std::lock_guard hl(flush_handles_mu_);
    for (uint64_t i = 0; i < flush_threads; ++i) spawn_flush_thread_locked(i);
  }
  for (uint64_t i = 0; i < compaction_threads; ++i)
    compaction_threads_.emplace_back([s = s_] { compaction_loop(s); });
}

BackgroundWorker::~BackgroundWorker() { shutdown(); }

bool BackgroundWorker::schedule_flush(uint32_t cf_id, FlushJob job, size_t memtables) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->shut_down) return false;
    log()->info("[BackgroundWorker] scheduling flush of {} immutable memtable(s)", memtables);
    s_->flush_queue.push_back(QueuedFlush{cf_id, std::move(job), memtables});
    metrics::lsm_flush_queue_depth().get().set(static_cast<double>(s_->flush_queue.size()));
  }
  s_->flush_cv.notify_all();
  return true;
}

bool BackgroundWorker::request_compaction(CompactionRequest request) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->shut_down) return false;
    bool queued = std::any_of(s_->compaction_queue.begin(), s_->compaction_queue.end(),
                              [&](const CompactionRequest& r) { return r.cf_id == request.cf_id; });
    if (!queued) s_->compaction_queue.push_back(std::move(request));
  }
  s_->compaction_cv.notify_one();
  return true;
}

void BackgroundWorker::set_compaction_handler(CompactionHandler handler) {
  {
    std::lock_guard lk(s_->mu);
    s_->compaction_handler = std::move(handler);
  }
  s_->compaction_cv.notify_all();
}

void BackgroundWorker::pause_compaction() {
  std::lock_guard lk(s_->mu);
  s_->compaction_paused = true;
}

void BackgroundWorker::resume_compaction() {
  {
    std::lock_guard lk(s_->mu);
    s_->compaction_paused = false;
  }
  s_->compaction_cv.notify_all();
}

bool BackgroundWorker::compaction_paused() const {
  std::lock_guard lk(s_->mu);
  return s_->compaction_paused;
}

void BackgroundWorker::wait_for_flushes() {
  std::unique_lock lk(s_->mu);
  s_->idle_cv.wait(lk, [&] { return s_->shut_down || (s_->flush_queue.empty() && s_->running_flushes == 0); });
}

void BackgroundWorker::spawn_flush_thread_locked(size_t index) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(s_->mu);
    ++s_->flush_live;
  }
  std::string name = "flush-" + std::to_string(index);
  flush_threads_.push_back(FlushThread{std::thread([s = s_, name, ended] { flush_loop(s, name, ended); }), ended});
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

bool BackgroundWorker::Shared::claim_flush_shrink_slot_locked() {
  // The last thread never retires: queued flushes (and close, which waits for them) need one.
  if (flush_shrink_slots == 0 || flush_live <= 1) return false;
  --flush_shrink_slots;
  --flush_live;
  return true;
}

uint64_t BackgroundWorker::flush_threads() {
  std::lock_guard hl(flush_handles_mu_);
  reap_flush_threads_locked();
  std::lock_guard lk(s_->mu);
  return s_->flush_live;
}

void BackgroundWorker::resize_flush_pool(size_t target) {
  target = std::max<size_t>(target, 1);
  std::lock_guard hl(flush_handles_mu_);
  reap_flush_threads_locked();
  size_t current = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->shut_down) return;
    // Live threads, those that still have to retire included.
    current = s_->flush_live;
    log()->info("[BackgroundWorker] resize flush pool {} → {}", current, target);
    if (current < target) {
      s_->flush_shrink_slots = 0;  // cancels retirements not yet claimed
    } else if (target < current) {
      // Set, not added to: retirements still pending are part of `current`, so the pool ends at
      // `target` however many shrinks came before.
      s_->flush_shrink_slots = current - target;
    }
  }
  if (target < current) {
    s_->flush_cv.notify_all();
    return;
  }
  for (size_t i = current; i < target; ++i) spawn_flush_thread_locked(i);
}

size_t BackgroundWorker::flush_queue_depth() const {
  std::lock_guard lk(s_->mu);
  return s_->flush_queue.size();
}

size_t BackgroundWorker::pending_compactions() const {
  std::lock_guard lk(s_->mu);
  return s_->compaction_queue.size();
}

bool BackgroundWorker::is_shut_down() const {
  std::lock_guard lk(s_->mu);
  return s_->shut_down;
}

void BackgroundWorker::shutdown() {
  std::lock_guard hl(flush_handles_mu_);
  {
    std::lock_guard lk(s_->mu);
    if (s_->shut_down && flush_threads_.empty() && compaction_threads_.empty()) return;
    s_->shut_down = true;
    log()->info("[BackgroundWorker] shutting down");
    // Queued flushes still run: the flush threads drain the queue before they exit.
    s_->compaction_queue.clear();
  }
  s_->flush_cv.notify_all();
  s_->compaction_cv.notify_all();
  s_->idle_cv.notify_all();
  // On one of our own threads, the job that called this is still running: its column family's
  // later flushes wait for it, so joining the other threads could wait forever.
  const bool own_thread = current_pool == s_.get();
  auto end = [&](std::thread& t) {
    if (!t.joinable()) return;
    if (own_thread)
      t.detach();
    else
      t.join();
  };
  for (auto& t : flush_threads_) end(t.thread);
  for (auto& t : compaction_threads_) end(t);
  std::lock_guard lk(s_->mu);
  flush_threads_.clear();
  compaction_threads_.clear();
  log()->info("[BackgroundWorker] shutdown complete");
}

void BackgroundWorker::flush_loop(const std::shared_ptr<Shared>& s, const std::string& name,
                                  const std::shared_ptr<std::atomic<bool>>& ended) {
  current_pool = s.get();
  set_current_thread_name(name);
  log()->debug("[{}] flush worker thread started", name);
  std::unique_lock lk(s->mu);
  auto runnable = [&](const QueuedFlush& q) { return s->flushing_cfs.count(q.cf_id) == 0; };
  auto retire = [&](const char* when) {
    log()->debug("[{}] shrink slot claimed ({}), exiting", name, when);
    ended->store(true);
  };
  for (;;) {
    auto it = s->flush_queue.end();
    bool retiring = false;
    s->flush_cv.wait(lk, [&] {
      if (s->claim_flush_shrink_slot_locked()) return retiring = true;
      it = std::find_if(s->flush_queue.begin(), s->flush_queue.end(), runnable);
      return it != s->flush_queue.end() || (s->shut_down && s->flush_queue.empty());
    });
    if (retiring) {
      retire("idle");
      // A job this thread could not take may be runnable for another one now.
      s->flush_cv.notify_all();
      return;
    }
    if (it == s->flush_queue.end()) {
      --s->flush_live;
      ended->store(true);
      log()->debug("[{}] shutdown signal received, exiting", name);
      return;
    }
    // Take the first runnable job and up to 32 runnable jobs behind it. Jobs of a column family
    // flushing on another thread stay queued, so each column family keeps its order.
    std::vector<QueuedFlush> batch;
    size_t memtables = 0;
    while (it != s->flush_queue.end() && batch.size() <= kMaxMergedFlushTasks) {
      if (runnable(*it)) {
        memtables += it->memtables;
        batch.push_back(std::move(*it));
        it = s->flush_queue.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& q : batch) s->flushing_cfs.insert(q.cf_id);
    ++s->running_flushes;
    metrics::lsm_flush_queue_depth().get().set(static_cast<double>(s->flush_queue.size()));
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
    for (const auto& q : batch) s->flushing_cfs.erase(s->flushing_cfs.find(q.cf_id));
    --s->running_flushes;
    s->flush_cv.notify_all();
    if (s->flush_queue.empty() && s->running_flushes == 0) s->idle_cv.notify_all();
    if (s->claim_flush_shrink_slot_locked()) {
      retire("post-task");
      return;
    }
  }
}

void BackgroundWorker::compaction_loop(const std::shared_ptr<Shared>& s) {
  current_pool = s.get();
  std::unique_lock lk(s->mu);
  for (;;) {
    s->compaction_cv.wait(lk, [&] {
      return s->shut_down || (!s->compaction_paused && s->compaction_handler && !s->compaction_queue.empty());
    });
    if (s->shut_down) return;
    CompactionRequest req = std::move(s->compaction_queue.front());
    s->compaction_queue.pop_front();
    CompactionHandler handler = s->compaction_handler;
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

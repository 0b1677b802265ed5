#include "engine/background/background_worker.h"

#include <algorithm>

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
  for (uint64_t i = 0; i < flush_threads; ++i) flush_threads_.emplace_back([this] { flush_loop(); });
  for (uint64_t i = 0; i < compaction_threads; ++i) compaction_threads_.emplace_back([this] { compaction_loop(); });
}

BackgroundWorker::~BackgroundWorker() { shutdown(); }

bool BackgroundWorker::schedule_flush(uint32_t cf_id, FlushJob job) {
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    flush_queue_.emplace_back(cf_id, std::move(job));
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
  {
    std::lock_guard lk(mu_);
    if (shut_down_ && flush_threads_.empty() && compaction_threads_.empty()) return;
    shut_down_ = true;
    if (!flush_queue_.empty())
      log()->warn("[BG] shutdown drops {} queued flush job(s); their memtables stay frozen", flush_queue_.size());
    flush_queue_.clear();
    compaction_queue_.clear();
  }
  flush_cv_.notify_all();
  compaction_cv_.notify_all();
  idle_cv_.notify_all();
  for (auto& t : flush_threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join(); else if (t.joinable()) t.detach();
  for (auto& t : compaction_threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join(); else if (t.joinable()) t.detach();
  std::lock_guard lk(mu_);
  flush_threads_.clear();
  compaction_threads_.clear();
}

void BackgroundWorker::flush_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    auto it = flush_queue_.end();
    flush_cv_.wait(lk, [&] {
      if (shut_down_) return true;
      it = std::find_if(flush_queue_.begin(), flush_queue_.end(),
                        [&](const auto& j) { return flushing_cfs_.count(j.first) == 0; });
      return it != flush_queue_.end();
    });
    if (shut_down_) return;
    uint32_t cf = it->first;
    FlushJob job = std::move(it->second);
    flush_queue_.erase(it);
    flushing_cfs_.insert(cf);
    ++running_flushes_;
    metrics::lsm_flush_queue_depth().get().set(static_cast<double>(flush_queue_.size()));
    lk.unlock();
    job();
    lk.lock();
    flushing_cfs_.erase(flushing_cfs_.find(cf));
    --running_flushes_;
    flush_cv_.notify_all();
    if (flush_queue_.empty() && running_flushes_ == 0) idle_cv_.notify_all();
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
    handler(req);
    metrics::lsm_compactor_active_threads().with({"kv"}).dec();
    lk.lock();
  }
}

}  // namespace corvane::engine::background

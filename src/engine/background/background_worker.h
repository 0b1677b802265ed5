#pragma once
// The background worker of a database: a pool of flush threads fed by a flush queue, and a pool
// of compaction threads fed by compaction requests. Flushes of one column family run one at a
// time, in the order they were queued; different column families flush in parallel. What a
// compaction does is the compaction handler's business; without a handler requests are kept
// until one is installed. A free flush thread takes the first runnable job and up to 32 more
// runnable jobs queued behind it as one batch, run in queue order. The flush pool grows and shrinks
// on request (never below one thread): a retiring thread leaves only between jobs, so nothing
// queued is lost. Shutdown runs every queued flush, drops queued compaction requests, and joins
// both pools' threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::engine::background {

struct CompactionRequest {
  uint32_t cf_id = 0;
  std::string reason;
};

using FlushJob = std::function<void()>;
using CompactionHandler = std::function<void(const CompactionRequest&)>;

class BackgroundWorker {
 public:
  // Thread counts of 0 are taken as 1.
  BackgroundWorker(uint64_t flush_threads, uint64_t compaction_threads);
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Queues a flush job of a column family covering `memtables` frozen memtables. False once the
  // worker is shut down.
  bool schedule_flush(uint32_t cf_id, FlushJob job, size_t memtables = 1);
  // Most jobs a flush thread adds to the one it took.
  static constexpr size_t kMaxMergedFlushTasks = 32;
  // Queues a compaction request; a request for a column family already queued is merged.
  // False once the worker is shut down.
  bool request_compaction(CompactionRequest request);
  void set_compaction_handler(CompactionHandler handler);
  // While paused, compaction requests wait in the queue.
  void pause_compaction();
  void resume_compaction();
  bool compaction_paused() const;

  // Blocks until no flush job is queued or running.
  void wait_for_flushes();
  size_t flush_queue_depth() const;
  size_t pending_compactions() const;
  // Live flush threads (threads that retired are not counted).
  uint64_t flush_threads();
  uint64_t compaction_threads() const { return compaction_threads_.size(); }

  // Grows or shrinks the flush pool to `target` threads (at least 1). New threads are named
  // "flush-" and their index. Idle threads retire at once, busy ones after their batch; a grow
  // cancels retirements not yet claimed. Nothing happens once the worker is shut down.
  void resize_flush_pool(size_t target);

  // Stops taking work, runs the queued flushes, drops queued compaction requests, lets running
  // jobs finish and joins every thread. Called on one of the worker's own threads (a job that
  // dropped the last reference to the owner), it cannot wait for them: the threads are detached
  // and finish the queued flushes on their own. Idempotent.
  void shutdown();
  bool is_shut_down() const;

 private:
  struct QueuedFlush {
    uint32_t cf_id;
    FlushJob job;
    size_t memtables;
  };
  // What the pool threads use. They hold it by a shared reference, so that a job dropping the
  // last reference to the database that owns this worker (and so destroying the worker on a pool
  // thread) leaves the thread's state alive until it ends.
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable flush_cv;
    std::condition_variable idle_cv;
    std::condition_variable compaction_cv;
    std::deque<QueuedFlush> flush_queue;
    std::multiset<uint32_t> flushing_cfs;
    size_t running_flushes = 0;
    std::deque<CompactionRequest> compaction_queue;
    CompactionHandler compaction_handler;
    bool compaction_paused = false;
    bool shut_down = false;
    // Flush threads that still have to retire, and flush threads alive.
    uint64_t flush_shrink_slots = 0;
    uint64_t flush_live = 0;

    bool claim_flush_shrink_slot_locked();  // requires mu
  };
  struct FlushThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void spawn_flush_thread_locked(size_t index);  // requires flush_handles_mu_
  void reap_flush_threads_locked();              // requires flush_handles_mu_
  static void flush_loop(const std::shared_ptr<Shared>& s, const std::string& name,
                         const std::shared_ptr<std::atomic<bool>>& ended);
  static void compaction_loop(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  // Lock order: flush_handles_mu_, then s_->mu.
  std::mutex flush_handles_mu_;
  std::vector<FlushThread> flush_threads_;
  std::vector<std::thread> compaction_threads_;
};

}  // namespace corvane::engine::background

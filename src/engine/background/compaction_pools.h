#pragma once
// The two compaction pools of a database, "compaction-kv" and "compaction-graph", and the
// scheduling that turns a request to compact one column family into registered plans queued on
// them. Each queued plan runs as a compaction command: execute, install, release the
// registration, then look at the same column family again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/background/worker_pool.h"
#include "engine/compaction/host.h"

namespace corvane::engine::background {

using compaction::CompactionHost;
using version::CompactionPlan;

struct CompactionPoolSizes {
  uint64_t kv = 1;
  uint64_t graph = 1;
};
// From the compaction thread count C (at least 1) and CORVANE_GRAPH_COMPACTION_THREADS.
CompactionPoolSizes compaction_pool_sizes(uint64_t compaction_threads);

// Graph column families are compacted by the graph-storage layer: its compaction strategy and
// the graph coordinator. Until it registers itself their requests are skipped with a warning.
class GraphCompactionHooks {
 public:
  virtual ~GraphCompactionHooks() = default;
  // Queues what it picks for the column family on `pools`; returns the plans queued.
  virtual size_t schedule(const std::shared_ptr<CompactionHost>& host, uint32_t cf_id) = 0;
  // Whether the graph strategy picks a compaction for the column family now (from its current
  // version and registered flush configuration). Registers nothing.
  virtual bool would_pick(const std::shared_ptr<CompactionHost>& host, uint32_t cf_id) = 0;
  // The coordinator notes that level 0 of the column family stays at or above the trigger
  // (`l0_files` files, score divisor `divisor`) without a pick; repeated notes escalate.
  virtual void note_frozen_l0(uint32_t cf_id, uint64_t l0_files, uint64_t divisor) = 0;
  // The coordinator forgets that note once the strategy picks again.
  virtual void clear_frozen_l0(uint32_t cf_id) = 0;
};

struct PoolStats {
  size_t flush_queue = 0, kv_queue = 0, graph_queue = 0;
  uint64_t kv_running = 0, graph_running = 0;
  size_t flush_threads = 0, kv_threads = 0, graph_threads = 0;
  uint64_t kv_started = 0, graph_started = 0;
};

// The flush side as the tuner sees it; supplied by the database's flush pool.
struct FlushPoolControl {
  std::function<size_t()> queue_len;
  std::function<size_t()> threads;
  std::function<void(size_t)> resize;
};

class CompactionPools : public std::enable_shared_from_this<CompactionPools> {
 public:
  // `flush_threads` only appears in the start line.
  static std::shared_ptr<CompactionPools> start(uint64_t flush_threads, uint64_t compaction_threads);
  ~CompactionPools();

  // Picks, registers and queues up to max_background_compactions disjoint plans.
  void schedule_compaction(const std::weak_ptr<CompactionHost>& host, uint32_t cf_id,
                           const std::optional<std::string>& begin = std::nullopt,
                           const std::optional<std::string>& end = std::nullopt);
  // Queues one registered plan; the command releases its registration in every outcome.
  void submit_plan(const std::weak_ptr<CompactionHost>& host, std::shared_ptr<const CompactionPlan> plan,
                   std::shared_ptr<compaction::CompactionExecutor> executor, bool graph_pool);

  void set_graph_hooks(std::shared_ptr<GraphCompactionHooks> hooks);
  std::shared_ptr<GraphCompactionHooks> graph_hooks() const {
    std::lock_guard lk(mu_);
    return graph_hooks_;
  }
  void set_flush_control(FlushPoolControl control);

  PoolStats pool_stats();
  void resize_flush_pool(size_t target);
  // pool: "compaction-kv" or "compaction-graph".
  void resize_compaction_pool(const std::string& pool, size_t target);

  // Registrations whose command is queued or running (cf id, input file numbers).
  bool job_known(uint32_t cf_id, const std::vector<uint64_t>& files) const;
  // Compaction commands queued or running.
  size_t jobs_in_flight() const {
    std::lock_guard lk(mu_);
    return jobs_.size();
  }
  // Stops both pools; queued compactions are dropped, running ones finish.
  void shutdown();
  bool stopped() const { return stopped_.load(); }

  WorkerPool& kv() { return *kv_; }
  WorkerPool& graph() { return *graph_; }
  uint64_t kv_started() const { return sizes_.kv; }
  uint64_t graph_started() const { return sizes_.graph; }

 private:
  explicit CompactionPools(CompactionPoolSizes sizes);
  std::shared_ptr<compaction::CompactionExecutor> build_kv_executor(const std::shared_ptr<CompactionHost>& host,
                                                                     uint32_t cf_id,
                                                                     const compaction::CompactionSettings& s);

  CompactionPoolSizes sizes_;
  std::shared_ptr<WorkerPool> kv_;
  std::shared_ptr<WorkerPool> graph_;
  mutable std::mutex mu_;
  std::shared_ptr<GraphCompactionHooks> graph_hooks_;
  FlushPoolControl flush_;
  std::multiset<std::pair<uint32_t, std::vector<uint64_t>>> jobs_;
  std::atomic<bool> stopped_{false};
};

// Input file numbers of a plan, upper first.
std::vector<uint64_t> plan_file_numbers(const CompactionPlan& plan);

// Releases a registered plan when dropped without finish().
class CompactionGuard {
 public:
  CompactionGuard(std::weak_ptr<CompactionHost> host, std::shared_ptr<const CompactionPlan> plan)
      : host_(std::move(host)), plan_(std::move(plan)) {}
  ~CompactionGuard();
  CompactionGuard(const CompactionGuard&) = delete;
  CompactionGuard& operator=(const CompactionGuard&) = delete;
  void finish();

 private:
  std::weak_ptr<CompactionHost> host_;
  std::shared_ptr<const CompactionPlan> plan_;
};

// Runs one registered plan: execute, install, release, then (after success, while the database
// is open) ask for the next compaction of the same column family.
void run_compaction_command(const std::weak_ptr<CompactionHost>& host, std::shared_ptr<const CompactionPlan> plan,
                            const std::shared_ptr<compaction::CompactionExecutor>& executor,
                            const std::weak_ptr<CompactionPools>& pools);

}  // namespace corvane::engine::background

#include "engine/background/compaction_pools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/sst/table_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compaction/triple_retention.h"
#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::background {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background::worker"));
  return *l;
}
const std::shared_ptr<spdlog::logger>& task_log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background::task"));
  return *l;
}

// Forgets the job when the task that carries it is gone (run or dropped).
struct JobToken {
  std::weak_ptr<CompactionPools> pools;
  std::function<void()> release;
  ~JobToken() {
    if (release) release();
  }
};
}  // namespace

CompactionPoolSizes compaction_pool_sizes(uint64_t c) {
  c = std::max<uint64_t>(c, 1);
  CompactionPoolSizes s;
  if (auto v = compaction::parse_env_u64(std::getenv("CORVANE_GRAPH_COMPACTION_THREADS"))) {
    s.graph = *v == 0 ? 1 : std::min<uint64_t>(*v, std::max<uint64_t>(c - 1, 1));
  } else {
    s.graph = std::clamp<uint64_t>(c / 4, 1, 2);
  }
  s.kv = std::max<uint64_t>(c > s.graph ? c - s.graph : 0, 1);
  return s;
}

std::vector<uint64_t> plan_file_numbers(const CompactionPlan& plan) {
  std::vector<uint64_t> out;
  for (const auto& f : plan.upper_inputs) out.push_back(f->file_number);
  for (const auto& f : plan.lower_inputs) out.push_back(f->file_number);
  return out;
}

CompactionPools::CompactionPools(CompactionPoolSizes sizes)
    : sizes_(sizes), kv_(std::make_shared<WorkerPool>("kv")), graph_(std::make_shared<WorkerPool>("graph")) {}

std::shared_ptr<CompactionPools> CompactionPools::start(uint64_t flush_threads, uint64_t compaction_threads) {
  auto sizes = compaction_pool_sizes(compaction_threads);
  log()->info("[BackgroundWorker] starting flush_threads={} kv_compaction_threads={} graph_compaction_threads={}",
              flush_threads, sizes.kv, sizes.graph);
  std::shared_ptr<CompactionPools> p(new CompactionPools(sizes));
  p->kv_->resize(sizes.kv, "compaction-kv");
  p->graph_->resize(sizes.graph, "compaction-graph");
  return p;
}

CompactionPools::~CompactionPools() { shutdown(); }

void CompactionPools::shutdown() {
  if (stopped_.exchange(true)) return;
  kv_->stop_and_join();
  graph_->stop_and_join();
}

void CompactionPools::set_graph_hooks(std::shared_ptr<GraphCompactionHooks> hooks) {
  std::lock_guard lk(mu_);
  graph_hooks_ = std::move(hooks);
}

void CompactionPools::set_flush_control(FlushPoolControl control) {
  std::lock_guard lk(mu_);
  flush_ = std::move(control);
}

PoolStats CompactionPools::pool_stats() {
  PoolStats s;
  FlushPoolControl f;
  {
    std::lock_guard lk(mu_);
    f = flush_;
  }
  s.flush_queue = f.queue_len ? f.queue_len() : 0;
  s.flush_threads = f.threads ? f.threads() : 0;
  s.kv_queue = kv_->queued_len();
  s.graph_queue = graph_->queued_len();
  s.kv_running = kv_->busy();
  s.graph_running = graph_->busy();
  s.kv_threads = kv_->thread_count();
  s.graph_threads = graph_->thread_count();
  s.kv_started = sizes_.kv;
  s.graph_started = sizes_.graph;
  return s;
}

void CompactionPools::resize_flush_pool(size_t target) {
  FlushPoolControl f;
  {
    std::lock_guard lk(mu_);
    f = flush_;
  }
  if (f.resize) f.resize(target);
}

void CompactionPools::resize_compaction_pool(const std::string& pool, size_t target) {
  if (pool == "compaction-graph")
    graph_->resize(target, pool);
  else
    kv_->resize(target, "compaction-kv");
}

bool CompactionPools::job_known(uint32_t cf_id, const std::vector<uint64_t>& files) const {
  std::lock_guard lk(mu_);
  return jobs_.count({cf_id, files}) != 0;
}

void CompactionPools::submit_plan(const std::weak_ptr<CompactionHost>& host, std::shared_ptr<const CompactionPlan> plan,
                                  std::shared_ptr<compaction::CompactionExecutor> executor, bool graph_pool) {
  auto key = std::make_pair(plan->cf_id, plan_file_numbers(*plan));
  {
    std::lock_guard lk(mu_);
    jobs_.insert(key);
  }
  std::weak_ptr<CompactionPools> self = weak_from_this();
  auto token = std::make_shared<JobToken>();
  token->release = [self, key] {
    if (auto p = self.lock()) {
      std::lock_guard lk(p->mu_);
      if (auto it = p->jobs_.find(key); it != p->jobs_.end()) p->jobs_.erase(it);
    }
  };
  (graph_pool ? graph_ : kv_)->submit([host, plan, executor, self, token] {
    run_compaction_command(host, plan, executor, self);
  });
}

std::shared_ptr<compaction::CompactionExecutor> CompactionPools::build_kv_executor(
    const std::shared_ptr<CompactionHost>& host, uint32_t cf_id, const compaction::CompactionSettings& s) {
  auto vs = host->compaction_version_set();
  auto cf = vs->try_column_family(cf_id);
  if (!cf) return nullptr;
  std::weak_ptr<CompactionHost> weak = host;
  return std::make_shared<compaction::CompactionExecutor>(
      cf, vs,
      [weak] {
        auto h = weak.lock();
        return h ? h->snapshot_sequences() : std::vector<uint64_t>{};
      },
      s.executor);
}

void CompactionPools::schedule_compaction(const std::weak_ptr<CompactionHost>& weak_host, uint32_t cf_id,
                                          const std::optional<std::string>& begin,
                                          const std::optional<std::string>& end) {
  auto host = weak_host.lock();
  if (!host || stopped_.load()) return;
  auto vs = host->compaction_version_set();
  if (vs->is_graph_cf(cf_id)) {
    std::shared_ptr<GraphCompactionHooks> hooks;
    {
      std::lock_guard lk(mu_);
      hooks = graph_hooks_;
    }
    if (!hooks) {
      log()->warn("[BackgroundWorker] graph CF {} has no registered flush config, skipping compaction", cf_id);
      return;
    }
    hooks->schedule(host, cf_id);
    return;
  }
  log()->info("[BackgroundWorker] scheduling compaction cf={}", cf_id);
  const compaction::CompactionSettings settings = host->compaction_settings();
  if (settings.universal) {
    log()->error(
        "[BackgroundWorker] Universal compaction style is not implemented; skipping compaction for cf={}. Configure "
        "the Level compaction style instead — L0 files will otherwise accumulate until writes stall.",
        cf_id);
  }
  std::shared_ptr<compaction::CompactionExecutor> executor;
  if (!settings.universal) executor = build_kv_executor(host, cf_id, settings);
  if (!executor) {
    log()->info("[BackgroundWorker] skipping compaction cf={}: CF dropped before scheduling", cf_id);
    return;
  }
  compaction::LeveledCompactionStrategy strategy(settings.leveled);
  const uint64_t n = std::max<uint64_t>(settings.max_background_compactions, 1);
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto plan = strategy.pick_compaction(*vs, cf_id, begin, end);
    if (!plan) break;
    if (!vs->try_register_compaction(*plan)) break;
    ++accepted;
    log()->info("[BackgroundWorker] compaction plan accepted cf={} ({})", cf_id, accepted);
    submit_plan(weak_host, std::make_shared<const CompactionPlan>(std::move(*plan)), executor, false);
  }
  if (accepted > 1) log()->info("[BackgroundWorker] scheduled {} disjoint compaction plans cf={}", accepted, cf_id);
}

CompactionGuard::~CompactionGuard() {
  if (!plan_) return;
  task_log()->warn(
      "[CompactionGuard] compaction of cf={} was not explicitly finished; its registration is released by the "
      "guard's destruction (abnormal failure, early return or cancelled task)",
      plan_->cf_id);
  if (auto h = host_.lock()) h->compaction_version_set()->finish_compaction(*plan_);
}

void CompactionGuard::finish() {
  auto plan = std::move(plan_);
  plan_.reset();
  if (!plan) return;
  if (auto h = host_.lock()) h->compaction_version_set()->finish_compaction(*plan);
}

void run_compaction_command(const std::weak_ptr<CompactionHost>& weak_host, std::shared_ptr<const CompactionPlan> plan,
                            const std::shared_ptr<compaction::CompactionExecutor>& executor,
                            const std::weak_ptr<CompactionPools>& pools) {
  if (weak_host.expired()) {
    task_log()->warn("[CompactionCommand] DB already dropped, skipping compaction cf={}", plan->cf_id);
    return;
  }
  CompactionGuard guard(weak_host, plan);
  bool ok = false;
  try {
    // The merge itself holds no reference to the database: a database being dropped waits for it
    // in its shutdown instead of being kept alive by it.
    auto r = executor->execute(*plan);
    if (!r.ok()) {
      task_log()->error(
          "[CompactionCommand] compaction execution failed cf={}: {} upper_level={} lower_level={} input_files={}",
          plan->cf_id, r.error().to_string(), plan->upper_level, plan->lower_level, plan_file_numbers(*plan));
    } else if (auto host = weak_host.lock(); !host) {
      task_log()->warn("[CompactionCommand] DB dropped while compaction cf={} ran; discarding {} output(s)",
                       plan->cf_id, r->new_files.size());
      for (const auto& f : r->new_files) {
        if (std::find(r->moved_files.begin(), r->moved_files.end(), f->file_number) != r->moved_files.end()) continue;
        std::remove(sst::table_file_path_in(executor->options().sst_dir, f->file_number, false,
                                            executor->column_family()->dir())
                        .c_str());
      }
    } else if (auto st = compaction::apply_compaction_result(host->compaction_apply_context(), *plan, *r); !st.ok()) {
      task_log()->error("[CompactionCommand] apply_compaction_result failed cf={}: {}", plan->cf_id,
                        st.error().to_string());
    } else {
      ok = true;
    }
  } catch (const std::exception& e) {
    task_log()->error("[CompactionCommand] compaction of cf={} failed abnormally ({}); cleaning up", plan->cf_id,
                      e.what());
  } catch (...) {
    task_log()->error("[CompactionCommand] compaction of cf={} failed abnormally; cleaning up", plan->cf_id);
  }
  guard.finish();
  if (!ok) return;
  auto host = weak_host.lock();
  if (host && !host->compaction_host_closed())
    if (auto p = pools.lock()) p->schedule_compaction(weak_host, plan->cf_id);
}

}  // namespace corvane::engine::background

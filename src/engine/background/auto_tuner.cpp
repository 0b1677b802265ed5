#include "engine/background/auto_tuner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/compaction/triple_retention.h"
#include "util/logging.h"

namespace corvane::engine::background {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background::auto_tuner"));
  return *l;
}

std::optional<uint64_t> env_u64(const char* name) { return compaction::parse_env_u64(std::getenv(name)); }

// Durations beyond this would overflow the clock's arithmetic.
constexpr uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
}  // namespace

AutoTunerSettings AutoTunerSettings::from_env() {
  AutoTunerSettings s;
  auto take = [](const char* name, uint64_t& field) {
    auto v = env_u64(name);
    if (v) field = *v;
    return v.has_value();
  };
  take("CORVANE_TUNER_FLUSH_MIN", s.flush_min);
  take("CORVANE_TUNER_FLUSH_MAX", s.flush_max);
  s.kv_min_set = take("CORVANE_TUNER_KV_MIN", s.kv_min);
  s.kv_max_set = take("CORVANE_TUNER_KV_MAX", s.kv_max);
  s.graph_min_set = take("CORVANE_TUNER_GRAPH_MIN", s.graph_min);
  s.graph_max_set = take("CORVANE_TUNER_GRAPH_MAX", s.graph_max);
  take("CORVANE_TUNER_SCALE_UP_AT", s.scale_up_at);
  // A tick of 0 would spin: it is taken as one second.
  if (auto v = env_u64("CORVANE_TUNER_TICK_SECS"))
    s.tick = std::chrono::seconds(std::clamp<uint64_t>(*v, 1, kMaxSeconds));
  if (auto v = env_u64("CORVANE_TUNER_SCALE_DOWN_AFTER_SECS"))
    s.scale_down_after = std::chrono::seconds(std::min(*v, kMaxSeconds));
  return s;
}

EffectiveBounds effective_bounds(const AutoTunerSettings& s, uint64_t kv_carve, uint64_t graph_carve) {
  EffectiveBounds b;
  const uint64_t budget = kv_carve + graph_carve;
  auto sat = [](uint64_t a, uint64_t c) { return a > c ? a - c : 0; };
  b.kv.lo = s.kv_min_set ? s.kv_min : std::max(s.kv_min, kv_carve);
  b.graph.lo = s.graph_min_set ? s.graph_min : std::max(s.graph_min, graph_carve);
  b.kv.hi = s.kv_max_set ? s.kv_max
                         : std::clamp(s.kv_max, b.kv.lo, std::max(b.kv.lo, sat(budget, b.graph.lo)));
  b.graph.hi = s.graph_max_set ? s.graph_max
                               : std::clamp(s.graph_max, b.graph.lo, std::max(b.graph.lo, sat(budget, b.kv.lo)));
  // The flush pool keeps one thread at least: queued flushes, and a close waiting for them, need it.
  b.flush.lo = std::max<uint64_t>(s.flush_min, 1);
  b.flush.hi = std::max(s.flush_max, b.flush.lo);
  return b;
}

AutoTuner::AutoTuner(std::weak_ptr<CompactionPools> pools, AutoTunerSettings settings, Clock::time_point start)
    : pools_(std::move(pools)), s_(settings), last_flush_(start), last_kv_(start), last_graph_(start) {
  uint64_t kv_carve = 0, graph_carve = 0;
  if (auto p = pools_.lock()) {
    kv_carve = p->kv_started();
    graph_carve = p->graph_started();
  }
  bounds_ = effective_bounds(s_, kv_carve, graph_carve);
  log()->info("[auto-tuner] effective bounds kv={}..{} graph={}..{} (startup carve kv={} graph={}, budget={})",
              bounds_.kv.lo, bounds_.kv.hi, bounds_.graph.lo, bounds_.graph.hi, kv_carve, graph_carve,
              kv_carve + graph_carve);
}

void AutoTuner::adjust(const char* pool, size_t q, uint64_t b, size_t n, const Bounds& bounds, Clock::time_point now,
                       Clock::time_point& last_busy, const std::function<void(size_t)>& resize) {
  if (b != 0) last_busy = now;
  if (q < s_.scale_up_at) {
    if (now - last_busy >= s_.scale_down_after && n > bounds.lo) {
      resize(n - 1);
      log()->info("[auto-tuner] {}: idle ≥ {}s, scaling {} → {}", pool, s_.scale_down_after.count(), n, n - 1);
      last_busy = now;
    }
  } else if (n < bounds.hi) {
    resize(n + 1);
    log()->info("[auto-tuner] {}: queue={} ≥ scale_up_at={}, scaling {} → {}", pool, q, s_.scale_up_at, n, n + 1);
  }
}

bool AutoTuner::tick(Clock::time_point now) {
  auto p = pools_.lock();
  if (!p) return false;
  PoolStats st = p->pool_stats();
  log()->debug("[auto-tuner] tick queues=(f={} k={} g={}) busy=(f={} k={} g={}) threads=(f={} k={} g={})",
               st.flush_queue, st.kv_queue, st.graph_queue, st.flush_queue, st.kv_queue + st.kv_running,
               st.graph_queue + st.graph_running, st.flush_threads, st.kv_threads, st.graph_threads);
  // Without a flush pool that can be resized there is nothing to tune on the flush side.
  if (st.flush_threads > 0)
    adjust("flush", st.flush_queue, st.flush_queue, st.flush_threads, bounds_.flush, now, last_flush_,
           [&](size_t n) { p->resize_flush_pool(n); });
  adjust("kv", st.kv_queue, st.kv_queue + st.kv_running, st.kv_threads, bounds_.kv, now, last_kv_,
         [&](size_t n) { p->resize_compaction_pool("compaction-kv", n); });
  adjust("graph", st.graph_queue, st.graph_queue + st.graph_running, st.graph_threads, bounds_.graph, now, last_graph_,
         [&](size_t n) { p->resize_compaction_pool("compaction-graph", n); });
  return true;
}

std::optional<std::thread> spawn_auto_tuner(std::weak_ptr<CompactionPools> pools, AutoTunerSettings s) {
  const char* off = std::getenv("CORVANE_TUNER_DISABLE");
  if (off != nullptr && std::strcmp(off, "1") == 0) {
    log()->info("[auto-tuner] disabled by CORVANE_TUNER_DISABLE=1");
    return std::nullopt;
  }
  log()->info("[auto-tuner] starting tick={}s flush={}..{} kv={}..{} graph={}..{} scale_up_at={} scale_down_after={}s",
              s.tick.count(), s.flush_min, s.flush_max, s.kv_min, s.kv_max, s.graph_min, s.graph_max, s.scale_up_at,
              s.scale_down_after.count());
  return std::thread([pools = std::move(pools), s] {
    set_current_thread_name("auto-tuner");
    AutoTuner tuner(pools, s, AutoTuner::Clock::now());
    // Sleep in short slices so that the thread notices closed pools promptly.
    for (;;) {
      auto deadline = AutoTuner::Clock::now() + s.tick;
      while (AutoTuner::Clock::now() < deadline) {
        auto p = pools.lock();
        if (!p || p->stopped()) return;
        p.reset();
        std::this_thread::sleep_for(std::min<AutoTuner::Clock::duration>(std::chrono::milliseconds(200),
                                                                         deadline - AutoTuner::Clock::now()));
      }
      if (!tuner.tick(AutoTuner::Clock::now())) return;
    }
  });
}

}  // namespace corvane::engine::background

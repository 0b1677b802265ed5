#pragma once
// The auto-tuner: one thread per database that looks at the flush, "compaction-kv" and
// "compaction-graph" pools at a fixed tick, grows a pool by one thread while work is queued and
// shrinks it by one after it has been idle long enough, within per-pool bounds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "engine/background/compaction_pools.h"

namespace corvane::engine::background {

struct AutoTunerSettings {
  uint64_t flush_min = 1, flush_max = 4;
  uint64_t kv_min = 2, kv_max = 8;
  uint64_t graph_min = 1, graph_max = 8;
  uint64_t scale_up_at = 1;
  std::chrono::seconds tick{5};
  std::chrono::seconds scale_down_after{60};
  // Which bounds were given explicitly in the environment (they are then used as they are).
  bool kv_min_set = false, kv_max_set = false, graph_min_set = false, graph_max_set = false;

  static AutoTunerSettings from_env();
};

struct Bounds {
  uint64_t lo = 0, hi = 0;
};
struct EffectiveBounds {
  Bounds flush, kv, graph;
};
EffectiveBounds effective_bounds(const AutoTunerSettings& s, uint64_t kv_carve, uint64_t graph_carve);

// The tuner's decisions, one tick at a time; the thread only adds the sleeping.
class AutoTuner {
 public:
  using Clock = std::chrono::steady_clock;
  AutoTuner(std::weak_ptr<CompactionPools> pools, AutoTunerSettings settings, Clock::time_point start);
  // One tick at `now`; false once the pools are gone.
  bool tick(Clock::time_point now);
  const EffectiveBounds& bounds() const { return bounds_; }

 private:
  void adjust(const char* pool, size_t queue, uint64_t busy, size_t threads, const Bounds& b, Clock::time_point now,
              Clock::time_point& last_busy, const std::function<void(size_t)>& resize);
  std::weak_ptr<CompactionPools> pools_;
  AutoTunerSettings s_;
  EffectiveBounds bounds_;
  Clock::time_point last_flush_, last_kv_, last_graph_;
};

// Starts the "auto-tuner" thread; none when CORVANE_TUNER_DISABLE is exactly "1". The thread ends
// when the pools are shut down or gone.
std::optional<std::thread> spawn_auto_tuner(std::weak_ptr<CompactionPools> pools, AutoTunerSettings settings);

}  // namespace corvane::engine::background

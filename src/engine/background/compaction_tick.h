#pragma once
// The periodic housekeeping of an open database ("compaction-tick"): obsolete files, value-log
// sync, stuck compaction registrations and one more compaction scan; and the start-up retry that scans
// again while graph column families wait for their flush configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/compaction_pools.h"

namespace corvane::engine::background {

struct CompactionTickSettings {
  bool disabled = false;                // CORVANE_COMPACTION_TICK_DISABLE is exactly "1"
  uint64_t retry_ms = 1000;             // CORVANE_COMPACTION_STARTUP_RETRY_MS
  uint32_t retry_attempts = 30;         // CORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS
  uint64_t tick_secs = 30;              // CORVANE_COMPACTION_TICK_SECS (0 = default, at least 1)
  uint64_t zombie_warn_secs = 300;      // CORVANE_COMPACTION_ZOMBIE_WARN_SECS (0 = default)
  uint64_t zombie_clear_secs = 1800;    // CORVANE_COMPACTION_ZOMBIE_CLEAR_SECS (0 = default)
  uint64_t vlog_gc_segments = 4;        // CORVANE_VLOG_GC_TICK_SEGMENTS

  static CompactionTickSettings from_env();
};

// The compaction scan: ranks the column families whose level 0 reached the compaction trigger
// by (level-0 files / stop-writes trigger), highest first, and schedules one compaction request
// for each. Graph column families also need their flush configuration and a pick of the graph
// strategy; the return value is the number of graph column families that reached the trigger
// but still wait for their flush configuration. `reason` appears only in the log lines.
uint64_t compaction_scan(const std::weak_ptr<CompactionHost>& host, CompactionPools& pools, const std::string& reason);

// One tick's work after the sleep: obsolete files, value-log sync, zombies, the "tick" scan. False when the
// database is closed or gone.
bool compaction_tick_once(const std::weak_ptr<CompactionHost>& host, CompactionPools& pools,
                          const CompactionTickSettings& s);

// The thread bodies. Both hold the database only weakly and sleep in short slices, so they end
// soon after the database closes.
void compaction_tick(std::weak_ptr<CompactionHost> host, std::weak_ptr<CompactionPools> pools,
                     CompactionTickSettings s);
void compaction_startup_retry(std::weak_ptr<CompactionHost> host, std::weak_ptr<CompactionPools> pools,
                              uint64_t waiting, CompactionTickSettings s);

// Runs the "startup" scan and starts the retry and tick threads as the settings say. The caller
// joins them after closing the database (they end within a fraction of a second of the close).
std::vector<std::thread> start_compaction_threads(const std::weak_ptr<CompactionHost>& host,
                                                  const std::shared_ptr<CompactionPools>& pools,
                                                  const CompactionTickSettings& s);
// Joins the threads, detaching the calling thread's own handle if it is among them.
void join_service_threads(std::vector<std::thread>& threads);

}  // namespace corvane::engine::background

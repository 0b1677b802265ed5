#include "engine/background/compaction_tick.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compaction/triple_retention.h"
#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::background {

using compaction::Level0Triggers;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(util::logger("corvane::engine::background::tick"));
  return *l;
}

uint64_t env_or(const char* name, uint64_t dflt, bool zero_is_default) {
  auto v = compaction::parse_env_u64(std::getenv(name));
  if (!v || (zero_is_default && *v == 0)) return dflt;
  return *v;
}

// Sleeps up to `total`, waking every tenth of a second to see whether the database is still open.
// Between checks the obsolete files whose last holder went meanwhile are removed when
// `sweep_files` is set, so the disk holds about the live data rather than waiting for the tick.
bool sleep_while_open(const std::weak_ptr<CompactionHost>& host, std::chrono::milliseconds total,
                      bool sweep_files = false) {
  auto deadline = std::chrono::steady_clock::now() + total;
  for (;;) {
    {
      auto h = host.lock();
      if (!h || h->compaction_host_closed()) return false;
      if (sweep_files)
        if (uint64_t swept = h->sweep_obsolete_files(); swept > 0)
          log()->debug("[DB] pending_unlink swept {} obsolete file(s) once released", swept);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
}
}  // namespace

CompactionTickSettings CompactionTickSettings::from_env() {
  CompactionTickSettings s;
  const char* d = std::getenv("CORVANE_COMPACTION_TICK_DISABLE");
  s.disabled = d != nullptr && std::strcmp(d, "1") == 0;
  s.retry_ms = env_or("CORVANE_COMPACTION_STARTUP_RETRY_MS", 1000, false);
  auto attempts = compaction::parse_env_u64(std::getenv("CORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS"));
  s.retry_attempts = attempts && *attempts <= UINT32_MAX ? static_cast<uint32_t>(*attempts) : 30;
  // A tick of 0 would spin; 0 means the default and the tick is at least one second.
  s.tick_secs = std::max<uint64_t>(env_or("CORVANE_COMPACTION_TICK_SECS", 30, true), 1);
  s.zombie_warn_secs = env_or("CORVANE_COMPACTION_ZOMBIE_WARN_SECS", 300, true);
  s.zombie_clear_secs = env_or("CORVANE_COMPACTION_ZOMBIE_CLEAR_SECS", 1800, true);
  s.vlog_gc_segments = env_or("CORVANE_VLOG_GC_TICK_SEGMENTS", 4, false);
  return s;
}

uint64_t compaction_scan(const std::weak_ptr<CompactionHost>& weak, CompactionPools& pools, const std::string& reason) {
  auto host = weak.lock();
  if (!host || host->compaction_paused()) return 0;
  auto vs = host->compaction_version_set();
  const Level0Triggers t = host->level0_triggers();
  const uint64_t trigger = t.compaction_trigger;
  const uint64_t divisor = t.stop_writes_trigger != 0 ? t.stop_writes_trigger : std::max<uint64_t>(trigger, 1);
  const auto hooks = pools.graph_hooks();

  struct Entry {
    double score;
    uint64_t l0_files;
    uint32_t cf_id;
    uint64_t l0_bytes;
  };
  std::vector<Entry> entries;
  uint64_t deferred = 0;
  for (const auto& cf : vs->list_column_families()) {
    auto v = cf->current();
    if (!v) continue;
    const uint64_t n = v->files(0).size();
    uint64_t bytes = 0;
    for (const auto& f : v->files(0)) bytes += f->file_size;
    const uint32_t id = cf->id();
    const bool graph = cf->graph_name().has_value();
    if (n >= trigger) {
      if (graph) {
        if (!host->graph_flush_config_registered(id)) {
          ++deferred;
          continue;
        }
        if (!hooks || !hooks->would_pick(host, id)) {
          if (hooks) hooks->note_frozen_l0(id, n, divisor);
          continue;
        }
        hooks->clear_frozen_l0(id);
      }
      entries.push_back({static_cast<double>(n) / static_cast<double>(divisor), n, id, bytes});
    } else if (graph && hooks && host->graph_flush_config_registered(id) && hooks->would_pick(host, id)) {
      entries.push_back({0.0, n, id, bytes});
    }
  }
  // Highest score first; equal scores keep the registry's order.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].score != entries[b].score ? entries[a].score > entries[b].score : a < b;
  });
  std::vector<Entry> ranked;
  ranked.reserve(entries.size());
  for (size_t i : order) ranked.push_back(entries[i]);
  entries = std::move(ranked);
  if (!entries.empty())
    log()->info("[DB] compaction scan ({}): {} eligible CFs (top score={:.2f})", reason, entries.size(),
                entries.front().score);
  for (const auto& e : entries) {
    log()->info("[DB] compaction scan ({}) cf={} score={:.2f} L0={} bytes={}", reason, e.cf_id, e.score, e.l0_files,
                e.l0_bytes);
    pools.schedule_compaction(weak, e.cf_id);
  }
  if (deferred > 0)
    log()->info("[DB] compaction scan ({}): {} graph CF(s) L0-eligible but awaiting flush-config registration; will "
                "retry",
                reason, deferred);
  return deferred;
}

bool compaction_tick_once(const std::weak_ptr<CompactionHost>& weak, CompactionPools& pools,
                          const CompactionTickSettings& s) {
  auto host = weak.lock();
  if (!host || host->compaction_host_closed()) return false;
  if (uint64_t swept = host->sweep_obsolete_files(); swept > 0)
    log()->info("[DB] pending_unlink swept {} obsolete file(s) on periodic tick", swept);
  host->sync_value_logs();
  auto vs = host->compaction_version_set();
  for (const auto& z : vs->stale_compactions(std::chrono::seconds(s.zombie_warn_secs))) {
    uint64_t age = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(z.age).count());
    // A registration whose command is still queued or running is not a zombie: clearing it would
    // let another compaction take the same inputs while this one writes.
    bool running = pools.job_known(z.cf_id, z.file_numbers);
    if (age >= s.zombie_clear_secs && !running) {
      log()->warn("[DB] compaction zombie cf={} age={}s files={} — force clearing", z.cf_id, age, z.file_numbers);
      vs->force_clear_compaction(z.cf_id, z.file_numbers);
    } else if (running && age >= s.zombie_clear_secs) {
      log()->warn("[DB] compaction zombie cf={} age={}s files={} (job still running; not cleared)", z.cf_id, age,
                  z.file_numbers);
    } else {
      log()->warn("[DB] compaction zombie cf={} age={}s files={} (clear at {}s)", z.cf_id, age, z.file_numbers,
                  s.zombie_clear_secs);
    }
  }
  host.reset();
  (void)compaction_scan(weak, pools, "tick");
  return true;
}

void compaction_tick(std::weak_ptr<CompactionHost> host, std::weak_ptr<CompactionPools> pools,
                     CompactionTickSettings s) {
  set_current_thread_name("compaction-tick");
  log()->info("[DB] compaction-tick thread started (every {}s, zombie warn={}s clear={}s)", s.tick_secs,
              s.zombie_warn_secs, s.zombie_clear_secs);
  for (;;) {
    if (!sleep_while_open(host, std::chrono::seconds(s.tick_secs), true)) break;
    auto p = pools.lock();
    if (!p || p->stopped() || !compaction_tick_once(host, *p, s)) break;
  }
  log()->info("[DB] compaction-tick exiting (db closed)");
}

void compaction_startup_retry(std::weak_ptr<CompactionHost> host, std::weak_ptr<CompactionPools> pools,
                              uint64_t waiting, CompactionTickSettings s) {
  set_current_thread_name("compaction-startup-retry");
  log()->info("[DB] compaction-startup-retry started ({} graph CF(s) awaiting flush config, every {}ms, up to {} "
              "attempts)",
              waiting, s.retry_ms, s.retry_attempts);
  for (uint32_t attempt = 0; attempt < s.retry_attempts; ++attempt) {
    if (!sleep_while_open(host, std::chrono::milliseconds(s.retry_ms))) return;
    auto p = pools.lock();
    if (!p) return;
    if (compaction_scan(host, *p, "startup-retry") == 0) {
      log()->info("[DB] compaction-startup-retry done — all graph CF configs registered");
      return;
    }
  }
  log()->info("[DB] compaction-startup-retry budget exhausted; periodic tick will continue");
}

std::vector<std::thread> start_compaction_threads(const std::weak_ptr<CompactionHost>& host,
                                                  const std::shared_ptr<CompactionPools>& pools,
                                                  const CompactionTickSettings& s) {
  std::vector<std::thread> threads;
  uint64_t waiting = compaction_scan(host, *pools, "startup");
  std::weak_ptr<CompactionPools> wp = pools;
  if (waiting > 0 && !s.disabled) {
    try {
      threads.emplace_back(compaction_startup_retry, host, wp, waiting, s);
    } catch (const std::exception& e) {
      log()->warn("[DB] failed to spawn compaction-startup-retry thread: {}", e.what());
    }
  }
  if (!s.disabled) threads.emplace_back(compaction_tick, host, wp, s);
  return threads;
}

void join_service_threads(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  threads.clear();
}

}  // namespace corvane::engine::background

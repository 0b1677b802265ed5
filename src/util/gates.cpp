#include "util/gates.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/env.h"
#include "util/logging.h"

namespace corvane::util {

// ---- Memory ceiling ----------------------------------------------------------------------

std::optional<uint64_t> parse_mem_ceiling(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto parsed = parse_u64(*value);
  if (!parsed || *parsed == 0) return std::nullopt;
  return parsed;
}

std::optional<uint64_t> process_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident_pages * static_cast<uint64_t>(page > 0 ? page : 4096);
}

MemCeilingBreach::Action MemCeilingBreach::sample(uint64_t memory, uint64_t ceiling) {
  if (memory <= ceiling) {
    breached_ = false;
    return Action::kNone;
  }
  if (!breached_) {
    breached_ = true;
    return Action::kWarn;
  }
  return Action::kFailFast;
}

namespace {

std::shared_ptr<spdlog::logger> mem_log() { return logger("corvane::util::mem_ceiling"); }

[[noreturn]] void run_mem_ceiling_watchdog(std::string name, uint64_t ceiling) {
  MemCeilingBreach breach;
  for (;;) {
    std::this_thread::sleep_for(kMemCeilingSampleInterval);
    const auto memory = process_resident_bytes();
    if (!memory) continue;  // not measurable this time: keep the breach state
    switch (breach.sample(*memory, ceiling)) {
      case MemCeilingBreach::Action::kNone:
        break;
      case MemCeilingBreach::Action::kWarn:
        mem_log()->warn(
            "[{}] process memory {} bytes exceeds the CORVANE_MEM_CEILING_BYTES ceiling ({}); one more consecutive "
            "breach fails fast",
            name, *memory, ceiling);
        break;
      case MemCeilingBreach::Action::kFailFast: {
        const std::string line = fmt::format(
            "[{}] FAIL-FAST: process memory {} bytes exceeded the CORVANE_MEM_CEILING_BYTES ceiling ({}) on "
            "consecutive samples — exiting {} rather than dragging the whole box into swap. The dirty-shutdown "
            "marker stays armed; the next boot reconciles.",
            name, *memory, ceiling, kMemCeilingExitCode);
        mem_log()->error("{}", line);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(kMemCeilingExitCode);  // no shutdown work: the next start recovers as after a crash
      }
    }
  }
}

}  // namespace

void spawn_mem_ceiling_watchdog(std::string_view name) {
  const auto ceiling = parse_mem_ceiling(env_text("CORVANE_MEM_CEILING_BYTES"));
  if (!ceiling) return;
  if (!process_resident_bytes()) {
    mem_log()->warn("[{}] mem-ceiling watchdog disabled: cannot resolve own pid", name);
    return;
  }
  mem_log()->info(
      "[{}] mem-ceiling watchdog armed: exit({}) if the process footprint exceeds {} bytes on two consecutive {}s "
      "samples (CORVANE_MEM_CEILING_BYTES=0 disables)",
      name, kMemCeilingExitCode, *ceiling, kMemCeilingSampleInterval.count());
  try {
    std::thread t([n = std::string(name), c = *ceiling] {
      pthread_setname_np(pthread_self(), "mem-ceiling");
      run_mem_ceiling_watchdog(n, c);
    });
    t.detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "spawn mem-ceiling watchdog thread\n");
    std::abort();
  }
}

// ---- Heavy-graph gate --------------------------------------------------------------------

namespace {
std::shared_ptr<spdlog::logger> gate_log() { return logger("corvane::util::heavy_graph_gate"); }
}  // namespace

HeavyGraphGate& HeavyGraphGate::global() {
  static HeavyGraphGate* gate = new HeavyGraphGate(
      env_bool("CORVANE_HEAVY_GRAPH_GATE", true), env_u64("CORVANE_HEAVY_GRAPH_JOB_BYTES", 268435456),
      std::chrono::seconds(std::min<uint64_t>(env_u64("CORVANE_HEAVY_GRAPH_JOB_WAIT_SECS", 900),
                                              uint64_t{1} << 32)));  // keeps the deadline representable
  return *gate;
}

HeavyGraphGate::HeavyGraphGate(bool enabled, uint64_t threshold_bytes, std::chrono::seconds wait_limit)
    : enabled_(enabled),
      threshold_(enabled ? threshold_bytes : std::numeric_limits<uint64_t>::max()),
      wait_limit_(wait_limit) {}

bool HeavyGraphGate::acquire(std::string_view label, uint64_t bytes) {
  // Switched off, nothing is gated (a job of the largest size included).
  if (!enabled_ || bytes < threshold_) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  const uint64_t mib = bytes / 1048576;
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (!holder_) {
      holder_ = std::string(label);
      if (waited) gate_log()->info("[HeavyGraphGate] '{}' admitted after waiting", label);
      return true;
    }
    if (!waited) {
      gate_log()->info("[HeavyGraphGate] '{}' ({} MiB) waiting for '{}' to finish", label, mib, *holder_);
      waited = true;
    }
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    gate_log()->error(
        "[HeavyGraphGate] '{}' ({} MiB) waited {}s for '{}' — proceeding WITHOUT the gate (concurrent heavy jobs; "
        "swap-storm risk — raise CORVANE_HEAVY_GRAPH_JOB_WAIT_SECS or investigate the stuck holder)",
        label, mib, wait_limit_.count(), *holder_);
    return false;
  }
}

void HeavyGraphGate::release(bool held) {
  if (!held) return;
  {
    std::lock_guard lock(mu_);
    holder_.reset();
  }
  cv_.notify_all();
}

// ---- Rate limiter ------------------------------------------------------------------------

RateLimiter::RateLimiter(uint64_t rate_bytes_per_sec)
    : rate_(rate_bytes_per_sec), tokens_(static_cast<double>(rate_bytes_per_sec)), last_(std::chrono::steady_clock::now()) {}

void RateLimiter::acquire(uint64_t n) {
  if (n == 0 || rate_ == 0) return;
  const double rate = static_cast<double>(rate_);
  std::unique_lock lock(mu_);
  uint64_t remaining = n;
  while (remaining > 0) {
    // A slice never exceeds the bucket's capacity, so it can always be covered.
    const uint64_t chunk = std::min(remaining, rate_);
    const double slice = static_cast<double>(chunk);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      if (elapsed > 0) {
        tokens_ = std::min(tokens_ + elapsed * rate, rate);
        last_ = now;
      }
      if (slice <= tokens_) {
        tokens_ -= slice;
        break;
      }
      const double wait = std::min((slice - tokens_) / rate, 1.0);
      cv_.wait_for(lock, std::chrono::duration<double>(wait));
    }
    remaining -= chunk;
  }
}

}  // namespace corvane::util

#pragma once
// Helpers shared by the parts of DbImpl.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "engine/batch/write_batch.h"

namespace corvane::db {

const std::shared_ptr<spdlog::logger>& db_log();
const std::shared_ptr<spdlog::logger>& write_group_log();

inline void fetch_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_seq_cst);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_seq_cst)) {
  }
}

// Milliseconds since the Unix epoch.
uint64_t now_millis();

// The value of a stored entry as readers see it: type 0 as stored; type 3 (with expiry) without
// its 8-byte expire_at prefix, none when expired or shorter than 8 bytes; any other type
// without its prefix when it has 8 bytes.
std::optional<std::string> decode_stored_value(uint8_t type, std::string_view stored);

// The batch with its conditional entries turned into plain ones.
engine::WriteBatch strip_conditions(const engine::WriteBatch& batch);

// Bytes an entry counts for in the write-room test.
uint64_t entry_charge(const engine::BatchEntry& e);
std::map<uint32_t, uint64_t> charge_map(const engine::WriteBatch& batch);

// Removes quarantined files older than the retention (CORVANE_QUARANTINE_RETENTION_DAYS).
void expire_quarantine(const std::string& dir);

}  // namespace corvane::db

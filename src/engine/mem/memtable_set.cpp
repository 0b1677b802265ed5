#include "engine/mem/memtable_set.h"

#include <algorithm>
#include <thread>

#include "fmt/format.h"
#include "spdlog/spdlog.h"

namespace corvane::engine {

Status unknown_cf_error(std::string_view text) {
  return absl::NotFoundError(fmt::format("Unknown column family: {}", text));
}

namespace {

Status unknown_cf(uint32_t id) { return unknown_cf_error(fmt::format("Unknown column family id: {}", id)); }

bool counts(const MemTable& m) { return m.approximate_memory_usage() > 0; }

}  // namespace

MemTableSet::MemTableSet(uint64_t start_sequence, const std::vector<uint32_t>& cf_ids, uint64_t log_marker) {
  spdlog::debug("[MemTableSet] creating with {} column families at seq={}", cf_ids.size(), start_sequence);
  std::lock_guard lock(mu_);
  for (uint32_t id : cf_ids) {
    auto rec = std::make_shared<CfMemTables>();
    rec->active = std::make_shared<MemTable>(id, start_sequence);
    rec->active->set_log_marker(log_marker);
    map_[id] = std::move(rec);
  }
  publish_locked();
}

void MemTableSet::publish_locked() {
  published_.store(std::make_shared<const CfMemTableMap>(map_));
}

void MemTableSet::add_cf(uint32_t id, uint64_t start_sequence) {
  spdlog::debug("[MemTableSet] inserting CF id={} at seq={}", id, start_sequence);
  std::lock_guard lock(mu_);
  auto rec = std::make_shared<CfMemTables>();
  rec->active = std::make_shared<MemTable>(id, start_sequence);
  rec->active->set_log_marker(marker_for_new_memtable(id, 0));
  map_[id] = std::move(rec);
  publish_locked();
}

void MemTableSet::remove_cf(uint32_t id) {
  spdlog::debug("[MemTableSet] deleting CF id={}", id);
  std::lock_guard lock(mu_);
  map_.erase(id);
  publish_locked();
}

Result<std::shared_ptr<MemTable>> MemTableSet::freeze_locked(uint32_t id, uint64_t new_sequence, uint64_t log_marker,
                                                             bool pick) {
  auto it = map_.find(id);
  if (it == map_.end()) return unknown_cf(id);
  const CfMemTables& old = *it->second;
  auto rec = std::make_shared<CfMemTables>();
  rec->frozen = old.frozen;
  rec->picked = old.picked;
  (pick ? rec->picked.push_back(old.active) : rec->frozen.push_back(old.active));
  rec->active = std::make_shared<MemTable>(id, new_sequence);
  rec->active->set_log_marker(marker_for_new_memtable(id, log_marker));
  std::shared_ptr<MemTable> prev = old.active;
  it->second = std::move(rec);
  publish_locked();
  // Only after the new active memtable is published: an inserter turned away from the old one
  // must find its successor.
  prev->mark_immutable();
  freezes_.fetch_add(1, std::memory_order_relaxed);
  return prev;
}

Result<std::shared_ptr<MemTable>> MemTableSet::freeze(uint32_t id, uint64_t new_sequence, uint64_t log_marker) {
  spdlog::debug("[MemTableSet] freezing active memtable cf={} new_seq={}", id, new_sequence);
  std::lock_guard lock(mu_);
  return freeze_locked(id, new_sequence, log_marker, false);
}

Result<std::shared_ptr<MemTable>> MemTableSet::freeze_and_pick(uint32_t id, uint64_t new_sequence,
                                                               uint64_t log_marker) {
  spdlog::debug("[MemTableSet] freeze+pick cf={} new_seq={}", id, new_sequence);
  Result<std::shared_ptr<MemTable>> prev;
  {
    std::lock_guard lock(mu_);
    prev = freeze_locked(id, new_sequence, log_marker, true);
  }
  if (prev.ok()) (*prev)->wait_for_inserters();
  return prev;
}

std::shared_ptr<MemTable> MemTableSet::pick_flush_candidate(uint32_t id) {
  spdlog::debug("[MemTableSet] picking flush candidate cf={}", id);
  std::shared_ptr<MemTable> m;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end() || it->second->frozen.empty()) return nullptr;
    auto rec = std::make_shared<CfMemTables>(*it->second);
    m = rec->frozen.front();
    rec->frozen.pop_front();
    rec->picked.push_back(m);
    it->second = std::move(rec);
    publish_locked();
    spdlog::debug("[MemTableSet] flush candidate picked for cf={}", id);
  }
  m->wait_for_inserters();
  return m;
}

Status MemTableSet::finish_flush(uint32_t id, const std::shared_ptr<MemTable>& memtable) {
  spdlog::info("[MemTableSet] finish_flush cf={}", id);
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return unknown_cf_error(fmt::format("Unknown CF id: {}", id));
  auto rec = std::make_shared<CfMemTables>(*it->second);
  std::erase(rec->frozen, memtable);
  std::erase(rec->picked, memtable);
  it->second = std::move(rec);
  publish_locked();
  flushes_.fetch_add(1, std::memory_order_relaxed);
  return Status();
}

uint64_t MemTableSet::min_log_marker() const { return min_log_marker_excluding({}); }

uint64_t MemTableSet::min_log_marker_excluding(const std::vector<std::shared_ptr<MemTable>>& flushing) const {
  // Computed from the live usage of the active memtables rather than cached at the last
  // publish: an active memtable that received its first write since then holds data too.
  auto snap = snapshot();
  std::optional<uint64_t> min;
  auto take = [&](uint64_t m) { min = min ? std::min(*min, m) : m; };
  auto excluded = [&](const std::shared_ptr<MemTable>& m) {
    return std::find(flushing.begin(), flushing.end(), m) != flushing.end();
  };
  for (const auto& [id, rec] : *snap) {
    if (counts(*rec->active)) take(rec->active->log_marker());
    for (const auto& m : rec->frozen)
      if (!excluded(m)) take(m->log_marker());
    for (const auto& m : rec->picked)
      if (!excluded(m)) take(m->log_marker());
  }
  return min.value_or(0);
}

void MemTableSet::note_cf_marker(uint32_t id, uint64_t marker) {
  std::lock_guard lock(marker_mu_);
  uint64_t& cur = applied_markers_[id];
  cur = std::max(cur, marker);
}

std::optional<uint64_t> MemTableSet::cf_marker(uint32_t id) const {
  std::lock_guard lock(marker_mu_);
  auto it = applied_markers_.find(id);
  if (it == applied_markers_.end()) return std::nullopt;
  return it->second;
}

uint64_t MemTableSet::marker_for_new_memtable(uint32_t id, uint64_t marker) const {
  auto applied = cf_marker(id);
  return applied ? std::max(marker, *applied) : marker;
}

void MemTableSet::clear_flush_age(uint32_t id) {
  std::lock_guard lock(age_mu_);
  flush_age_.erase(id);
}

std::vector<uint32_t> MemTableSet::cfs_due_for_flush(const std::set<uint32_t>& ids, uint64_t min_bytes,
                                                     std::chrono::nanoseconds max_age) {
  return cfs_due_for_flush(ids, min_bytes, max_age, Clock::now());
}

std::vector<uint32_t> MemTableSet::cfs_due_for_flush(const std::set<uint32_t>& ids, uint64_t min_bytes,
                                                     std::chrono::nanoseconds max_age, Clock::time_point now) {
  auto snap = snapshot();
  std::vector<uint32_t> due;
  std::set<uint32_t> seen;
  std::lock_guard lock(age_mu_);
  for (uint32_t id : ids) {
    auto it = snap->find(id);
    if (it == snap->end() || it->second->active->num_entries() == 0) continue;
    seen.insert(id);
    auto [age, fresh] = flush_age_.try_emplace(id, now);
    (void)fresh;
    if (it->second->active->approximate_memory_usage() >= min_bytes || now - age->second >= max_age) {
      due.push_back(id);
    }
  }
  std::erase_if(flush_age_, [&](const auto& e) { return !seen.contains(e.first); });
  return due;
}

Result<std::pair<std::shared_ptr<MemTable>, InsertGuard>> MemTableSet::enter_active(uint32_t id) {
  while (true) {
    auto snap = snapshot();
    auto it = snap->find(id);
    if (it == snap->end()) return unknown_cf(id);
    std::shared_ptr<MemTable> m = it->second->active;
    if (m->try_begin_insert()) {
      InsertGuard guard(m.get());
      return std::make_pair(std::move(m), std::move(guard));
    }
    // Frozen between the load and the entry: its successor is already published.
    std::this_thread::yield();
  }
}

Status MemTableSet::insert_entry(uint32_t id, uint64_t sequence, std::string_view key, std::string_view value,
                                 uint64_t expire_at, EntryKind kind) {
  CORVANE_ASSIGN_OR_RETURN(auto entered, enter_active(id));
  ValueType type = ValueType::Put;
  switch (kind) {
    case EntryKind::kPut: type = expire_at != 0 ? ValueType::PutWithTTL : ValueType::Put; break;
    case EntryKind::kDelete: type = ValueType::Delete; break;
    case EntryKind::kMerge: type = ValueType::Merge; break;
  }
  entered.first->insert_block(sequence, key, expire_at, kind == EntryKind::kDelete ? std::string_view() : value, type);
  return Status();
}

}  // namespace corvane::engine

#include "engine/mem/memtable_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "engine/common/db_error.h"
#include "fmt/format.h"
#include "metrics/families.h"
#include "util/coding.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::engine {

uint64_t parse_memtable_max_age(const std::optional<std::string>& text) {
  if (!text) return 900;
  return util::parse_u64(*text).value_or(900);
}

uint64_t memtable_max_age_secs() {
  static const uint64_t secs = parse_memtable_max_age(util::env_text("CORVANE_MEMTABLE_MAX_AGE_SECS"));
  return secs;
}

Status unknown_cf_error(std::string_view text) {
  return DbError::unknown_column_family(std::string(text)).to_status();
}

namespace {

Status unknown_cf(uint32_t id) { return unknown_cf_error(fmt::format("Unknown column family id: {}", id)); }

spdlog::logger& log() {
  static const auto l = util::logger("corvane::engine::mem::memtable_set");
  return *l;
}

bool counts(const MemTable& m) { return m.approximate_memory_usage() > 0; }

using mem_detail::CachedSnapshot;
using mem_detail::kInUse;
using mem_detail::ReaderSlot;

void release_cached(CachedSnapshot* c) {
  if (c != nullptr && c != kInUse) delete c;
}

std::atomic<uint64_t> next_set_id{1};

// The calling thread's reader slots, by set id. At thread exit each slot gives back its map and
// is marked so that its set's registry drops it.
struct ThreadReaderSlots {
  std::unordered_map<uint64_t, std::shared_ptr<ReaderSlot>> slots;
  uint64_t last_id = 0;
  ReaderSlot* last = nullptr;

  ThreadReaderSlots() = default;
  ThreadReaderSlots(const ThreadReaderSlots&) = delete;
  ThreadReaderSlots& operator=(const ThreadReaderSlots&) = delete;
  ~ThreadReaderSlots() {
    for (auto& [id, slot] : slots) {
      release_cached(slot->ptr.exchange(nullptr, std::memory_order_acq_rel));
      slot->thread_gone.store(true, std::memory_order_release);
    }
  }
};
thread_local ThreadReaderSlots tl_reader_slots;

}  // namespace

MemTableSet::MemTableSet(uint64_t start_sequence, const std::vector<uint32_t>& cf_ids, uint64_t log_marker)
    : set_id_(next_set_id.fetch_add(1, std::memory_order_relaxed)) {
  log().debug("[MemTableSet] creating with {} column families at seq={}", cf_ids.size(), start_sequence);
  std::lock_guard lock(mu_);
  for (uint32_t id : cf_ids) {
    auto rec = std::make_shared<CfMemTables>();
    rec->active = std::make_shared<MemTable>(id, start_sequence);
    rec->active->set_log_marker(log_marker);
    map_[id] = std::move(rec);
  }
  publish_locked();
}

MemTableSet::~MemTableSet() { scrape_reader_slots(true); }

void MemTableSet::publish_locked() {
  published_.store(std::make_shared<const CfMemTableMap>(map_), publish_generation_);
  scrape_reader_slots(false);
}

void MemTableSet::scrape_reader_slots(bool set_gone) {
  std::vector<CachedSnapshot*> taken;
  {
    std::lock_guard lock(slots_mu_);
    std::erase_if(slots_, [](const auto& s) { return s->thread_gone.load(std::memory_order_acquire); });
    taken.reserve(slots_.size());
    for (const auto& s : slots_) {
      // A slot in use is emptied too: its reader's hand-back then fails and it releases the map.
      CachedSnapshot* c = s->ptr.exchange(nullptr, std::memory_order_acq_rel);
      if (c != nullptr && c != kInUse) taken.push_back(c);
      if (set_gone) s->set_gone.store(true, std::memory_order_release);
    }
    if (set_gone) slots_.clear();
  }
  for (CachedSnapshot* c : taken) delete c;
}

ReaderSlot& MemTableSet::reader_slot() const {
  ThreadReaderSlots& t = tl_reader_slots;
  if (t.last_id == set_id_) return *t.last;
  auto it = t.slots.find(set_id_);
  if (it == t.slots.end()) {
    // Slots of destroyed sets go first: a long-lived thread would otherwise collect them.
    std::erase_if(t.slots, [](const auto& e) {
      if (!e.second->set_gone.load(std::memory_order_acquire)) return false;
      release_cached(e.second->ptr.exchange(nullptr, std::memory_order_acq_rel));
      return true;
    });
    auto slot = std::make_shared<ReaderSlot>();
    {
      std::lock_guard lock(slots_mu_);
      std::erase_if(slots_, [](const auto& s) { return s->thread_gone.load(std::memory_order_acquire); });
      slots_.push_back(slot);
    }
    it = t.slots.emplace(set_id_, std::move(slot)).first;
  }
  t.last_id = set_id_;
  t.last = it->second.get();
  return *t.last;
}

MemTableSet::ReadSnapshot MemTableSet::read_snapshot() const {
  ReadSnapshot out;
  ReaderSlot& slot = reader_slot();
  CachedSnapshot* c = slot.ptr.exchange(kInUse, std::memory_order_acquire);
  if (c == kInUse) {
    // Already reading from this set further up the stack: that lookup keeps the slot.
    out.own_ = published_.load();
    out.map_ = out.own_.get();
    return out;
  }
  // The generation is read before the map is loaded, and a publish moves it inside the store: a
  // map cached at this generation is the one a fresh load gives now, or a newer one.
  const uint64_t gen = publish_generation_.load(std::memory_order_acquire);
  if (c == nullptr) c = new CachedSnapshot;
  if (c->generation != gen || !c->map) {
    c->map = published_.load();
    c->generation = gen;
  }
  out.slot_ = &slot;
  out.cached_ = c;
  out.map_ = c->map.get();
  return out;
}

MemTableSet::ReadSnapshot::~ReadSnapshot() {
  if (slot_ == nullptr) return;
  CachedSnapshot* expected = kInUse;
  // Fails when a publish emptied the slot meanwhile (or a nested reader refilled it): the map
  // is then this reader's to release.
  if (!slot_->ptr.compare_exchange_strong(expected, cached_, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    delete cached_;
  }
}

void MemTableSet::add_cf(uint32_t id, uint64_t start_sequence) {
  log().debug("[MemTableSet] inserting CF id={} at seq={}", id, start_sequence);
  std::lock_guard lock(mu_);
  auto rec = std::make_shared<CfMemTables>();
  rec->active = std::make_shared<MemTable>(id, start_sequence);
  rec->active->set_log_marker(marker_for_new_memtable(id, 0));
  map_[id] = std::move(rec);
  publish_locked();
}

void MemTableSet::remove_cf(uint32_t id) {
  log().debug("[MemTableSet] deleting CF id={}", id);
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
  metrics::memtable_freeze_total().get().inc();
  return prev;
}

Result<std::shared_ptr<MemTable>> MemTableSet::freeze(uint32_t id, uint64_t new_sequence, uint64_t log_marker) {
  log().debug("[MemTableSet] freezing active memtable cf={} new_seq={}", id, new_sequence);
  std::lock_guard lock(mu_);
  return freeze_locked(id, new_sequence, log_marker, false);
}

Result<std::shared_ptr<MemTable>> MemTableSet::freeze_and_pick(uint32_t id, uint64_t new_sequence,
                                                               uint64_t log_marker) {
  log().debug("[MemTableSet] freeze+pick cf={} new_seq={}", id, new_sequence);
  Result<std::shared_ptr<MemTable>> prev;
  {
    std::lock_guard lock(mu_);
    prev = freeze_locked(id, new_sequence, log_marker, true);
  }
  if (prev.ok()) (*prev)->wait_for_inserters();
  return prev;
}

std::shared_ptr<MemTable> MemTableSet::pick_flush_candidate(uint32_t id) {
  log().debug("[MemTableSet] picking flush candidate cf={}", id);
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
    log().debug("[MemTableSet] flush candidate picked for cf={}", id);
  }
  m->wait_for_inserters();
  return m;
}

Status MemTableSet::finish_flush(uint32_t id, const std::shared_ptr<MemTable>& memtable) {
  log().info("[MemTableSet] finish_flush cf={}", id);
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return unknown_cf_error(fmt::format("Unknown CF id: {}", id));
  auto rec = std::make_shared<CfMemTables>(*it->second);
  std::erase(rec->frozen, memtable);
  std::erase(rec->picked, memtable);
  it->second = std::move(rec);
  publish_locked();
  flushes_.fetch_add(1, std::memory_order_relaxed);
  metrics::memtable_flush_total().get().inc();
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

void MemTableSet::clear_graph_flush_timer(uint32_t id) {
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

// The map comes from the thread's cached snapshot, not from the published pointer: loading that
// takes its spin flag and moves the map's shared count, one cache line written by every
// inserting thread, which made inserts from many threads queue on it.
Result<std::pair<std::shared_ptr<MemTable>, InsertGuard>> MemTableSet::enter_active(uint32_t id) {
  while (true) {
    auto snap = read_snapshot();
    auto it = snap->find(id);
    if (it == snap->end()) return unknown_cf(id);
    const std::shared_ptr<MemTable>& m = it->second->active;
    if (m->try_begin_insert()) {
      InsertGuard guard(m.get());
      return std::make_pair(m, std::move(guard));
    }
    // Frozen between the load and the entry: its successor is already published.
    std::this_thread::yield();
  }
}

template <typename Fn>
Status MemTableSet::with_active(uint32_t id, Fn&& fn) {
  while (true) {
    // The snapshot keeps the memtable alive for the insert, so no shared count moves either.
    auto snap = read_snapshot();
    auto it = snap->find(id);
    if (it == snap->end()) return unknown_cf(id);
    MemTable* m = it->second->active.get();
    if (m->try_begin_insert()) {
      InsertGuard guard(m);
      fn(*m);
      return Status();
    }
    std::this_thread::yield();
  }
}

namespace {

[[noreturn]] void die_unresolved_conditional() {
  std::fprintf(stderr, "conditional entry reached memtable apply unresolved\n");
  std::abort();
}

// The memtable type of a native entry; aborts on a conditional entry.
ValueType type_of(const BatchEntry& e) {
  switch (e.op) {
    case BatchOp::PUT: return e.expire_at != 0 ? ValueType::PutWithTTL : ValueType::Put;
    case BatchOp::DELETE: return ValueType::Delete;
    case BatchOp::MERGE: return ValueType::Merge;
    case BatchOp::COND_PUT:
    case BatchOp::COND_DELETE: break;
  }
  die_unresolved_conditional();
}

// Reads the put records of a puts-only batch: op, cf, expire_at, key, value. Stops at the
// first record that is not a put or does not fit.
template <typename Fn>
void for_each_put(std::string_view rep, Fn&& fn) {
  size_t pos = 0;
  while (pos + 17 <= rep.size() && rep[pos] == static_cast<char>(BatchOp::PUT)) {
    const char* p = rep.data() + pos;
    const uint64_t expire_at = decode_fixed64(p + 5);
    const size_t klen = decode_fixed32(p + 13);
    if (klen > rep.size() - pos - 17 || rep.size() - pos - 17 - klen < 4) return;
    std::string_view key(p + 17, klen);
    const size_t vlen = decode_fixed32(p + 17 + klen);
    if (vlen > rep.size() - pos - 21 - klen) return;
    std::string_view value(p + 21 + klen, vlen);
    fn(expire_at, key, value);
    pos += 21 + klen + vlen;
  }
}

}  // namespace

MemTableSet::Inserted MemTableSet::insert_entries(MemTable& m, uint64_t first_sequence, const WriteBatch& batch) {
  uint64_t seq = first_sequence;
  uint64_t bytes = 0;
  if (batch.puts_only()) {
    for_each_put(batch.rep(), [&](uint64_t expire_at, std::string_view key, std::string_view value) {
      bytes += m.insert_block(seq++, key, expire_at, value, expire_at != 0 ? ValueType::PutWithTTL : ValueType::Put,
                              false);
    });
  } else {
    for (const BatchEntry& e : batch.iter()) {
      const ValueType type = type_of(e);
      bytes += m.insert_block(seq++, e.key, e.expire_at, type == ValueType::Delete ? std::string_view() : e.value,
                              type, false);
    }
  }
  return {bytes, seq - first_sequence};
}

Status MemTableSet::insert_batch_into_cf(uint32_t id, uint64_t first_sequence, const WriteBatch& batch,
                                         std::optional<ShardNote> note) {
  return with_active(id, [&](MemTable& m) {
    const Inserted in = insert_entries(m, first_sequence, batch);
    m.add_usage(in.bytes, in.entries);
    if (note && note->shard != 0) m.note_shard_index(note->shard, note->index);
  });
}

Status MemTableSet::insert_batch(uint64_t first_sequence, const WriteBatch& batch, std::optional<ShardNote> note) {
  if (batch.cf_ids().size() == 1) return insert_batch_into_cf(batch.cf_ids()[0], first_sequence, batch, note);
  // Enter the active memtable of every column family from one snapshot; when one of them was
  // frozen meanwhile, leave them all and start over with the new snapshot.
  std::map<uint32_t, std::shared_ptr<MemTable>> targets;
  std::vector<InsertGuard> guards;
  while (true) {
    targets.clear();
    guards.clear();
    auto snap = snapshot();
    for (uint32_t id : batch.cf_ids()) {
      if (!snap->contains(id)) return unknown_cf(id);
    }
    bool all = true;
    for (uint32_t id : batch.cf_ids()) {
      std::shared_ptr<MemTable> m = snap->at(id)->active;
      if (!m->try_begin_insert()) {
        all = false;
        break;
      }
      guards.emplace_back(m.get());
      targets.emplace(id, std::move(m));
    }
    if (all) break;
    std::this_thread::yield();
  }
  uint64_t seq = first_sequence;
  for (const BatchEntry& e : batch.iter()) {
    const ValueType type = type_of(e);
    auto target = targets.find(e.cf_id);
    if (target == targets.end()) {
      std::fprintf(stderr, "write batch entry for cf %u missing from the batch's cf ids\n", e.cf_id);
      std::abort();
    }
    MemTable& m = *target->second;
    if (type == ValueType::Delete) {
      m.insert(seq++, e.key, {}, ValueType::Delete);
    } else {
      m.insert_block(seq++, e.key, e.expire_at, e.value, type);
    }
  }
  if (note && note->shard != 0) {
    for (auto& [id, m] : targets) m->note_shard_index(note->shard, note->index);
  }
  return Status();
}

Status MemTableSet::insert_entry(uint32_t id, uint64_t sequence, std::string_view key, std::string_view value,
                                 uint64_t expire_at, EntryKind kind) {
  ValueType type = ValueType::Put;
  switch (kind) {
    case EntryKind::kPut: type = expire_at != 0 ? ValueType::PutWithTTL : ValueType::Put; break;
    case EntryKind::kDelete: type = ValueType::Delete; break;
    case EntryKind::kMerge: type = ValueType::Merge; break;
  }
  return with_active(id, [&](MemTable& m) {
    m.insert_block(sequence, key, expire_at, kind == EntryKind::kDelete ? std::string_view() : value, type);
  });
}

}  // namespace corvane::engine

// DbImpl read path: point reads, merge resolution, memtable-only reads, current state and
// condition checks, prefix scans and iterators.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <absl/container/inlined_vector.h>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "engine/sst/iterator/read_path.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/table.h"

namespace corvane::db {

using engine::ValueType;
using engine::version::CfType;

namespace {

// Memtables of a column family in read order: the active one, then the frozen and picked ones
// by first sequence, newest first.
std::vector<std::shared_ptr<MemTable>> read_order(const engine::CfMemTables& rec) {
  std::vector<std::shared_ptr<MemTable>> out;
  out.reserve(1 + rec.frozen.size() + rec.picked.size());
  out.push_back(rec.active);
  size_t start = out.size();
  for (const auto& m : rec.frozen) out.push_back(m);
  for (const auto& m : rec.picked) out.push_back(m);
  std::sort(out.begin() + static_cast<ptrdiff_t>(start), out.end(),
            [](const auto& a, const auto& b) { return a->first_sequence() > b->first_sequence(); });
  return out;
}

// The same order as plain pointers, for reads that hold the snapshot: copying shared handles
// would make every reader write the same reference counts.
using MemList = absl::InlinedVector<MemTable*, 8>;
MemList read_order_raw(const engine::CfMemTables& rec) {
  MemList out;
  out.push_back(rec.active.get());
  for (const auto& m : rec.frozen) out.push_back(m.get());
  for (const auto& m : rec.picked) out.push_back(m.get());
  std::sort(out.begin() + 1, out.end(),
            [](const MemTable* a, const MemTable* b) { return a->first_sequence() > b->first_sequence(); });
  return out;
}

// The newest version of key with sequence <= seq in one memtable.
const engine::MemEntry* newest_visible(const MemTable& m, std::string_view key, uint64_t seq) {
  for (const engine::MemEntry* n = m.seek_user_key(key); n != nullptr; n = n->next()) {
    if (n->user_key() != key) return nullptr;
    if (n->sequence() <= seq) return n;
  }
  return nullptr;
}

struct Version {
  uint64_t seq;
  ValueType type;
  std::string value;
};

bool expired_ttl(std::string_view stored) {
  if (stored.size() < 8) return false;
  uint64_t expire_at;
  std::memcpy(&expire_at, stored.data(), 8);
  return expire_at != 0 && now_millis() >= expire_at;
}

}  // namespace

// Every version of key with sequence <= seq in the live tables of a version, newest first.
static DbResult<std::vector<Version>> sst_versions(engine::sst::TableCache& cache,
                                                   const engine::version::Version& v, std::string_view key,
                                                   uint64_t seq) {
  std::vector<Version> out;
  std::string target = engine::make_internal_key(key, std::min(seq, engine::kMaxSequence), ValueType::PutWithTTL);
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : v.files(level)) {
      auto lo = engine::version::bound_user_key(f->smallest_key);
      auto hi = engine::version::bound_user_key(f->largest_key);
      if (key < lo || key > hi) continue;
      CORVANE_DB_ASSIGN_OR_RETURN(auto table, cache.find_table(*f, v.cf_dir()));
      engine::sst::TwoLevelIterator it(table);
      for (it.seek(target); it.valid(); it.next()) {
        auto parsed = engine::parse_internal_key(it.key());
        if (!parsed.ok()) return DbError::corruption(fmt::format("bad internal key in table {}", f->file_number));
        if (parsed->user_key != key) break;
        if (parsed->sequence > seq) continue;
        out.push_back({parsed->sequence, parsed->type, std::string(it.value())});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.seq > b.seq; });
  return out;
}

uint64_t DbImpl::next_db_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
struct CfMapCacheEntry {
  uint64_t db = 0;
  uint64_t gen = 0;
  std::shared_ptr<const ColumnFamilyMap> map;
};
struct VersionCacheEntry {
  uint64_t db = 0;
  ColumnFamilyHandle cf;  // held, so that its address is not reused while cached
  uint64_t counter = 0;
  std::shared_ptr<const engine::version::Version> version;
};
thread_local std::array<CfMapCacheEntry, 2> tl_cf_maps;
thread_local std::array<VersionCacheEntry, 8> tl_versions;
}  // namespace

const std::shared_ptr<const ColumnFamilyMap>& DbImpl::cached_cf_map() const {
  const uint64_t gen = cf_map_gen_.load(std::memory_order_acquire);
  auto& e = tl_cf_maps[db_id_ % tl_cf_maps.size()];
  if (e.db != db_id_ || e.gen != gen || !e.map) {
    e.map = cf_slot_.load();
    e.db = db_id_;
    e.gen = gen;
  }
  return e.map;
}

const std::shared_ptr<const engine::version::Version>& DbImpl::cached_version(const ColumnFamilyHandle& cf) const {
  // The counter moves after each install, so a reader that sees an unchanged counter after
  // loading the memtable snapshot cannot miss a table whose memtable is already gone.
  const uint64_t counter = cf->version_counter();
  auto& e = tl_versions[(reinterpret_cast<uintptr_t>(cf.get()) >> 6) % tl_versions.size()];
  if (e.db != db_id_ || e.cf != cf || e.counter != counter || !e.version) {
    e.version = cf->current();
    e.db = db_id_;
    e.cf = cf;
    e.counter = counter;
  }
  return e.version;
}

DbResult<std::optional<Bytes>> DbImpl::get(uint32_t cf, std::string_view key) {
  db_log()->debug("[DB] get cf={} key_len={}", cf, key.size());
  return read_at(cf, key, latest_sequence());
}

DbResult<std::optional<Bytes>> DbImpl::get_at(uint32_t cf, std::string_view key, uint64_t sequence) {
  return read_at(cf, key, sequence);
}

DbResult<std::optional<Bytes>> DbImpl::read_at(uint32_t cf, std::string_view key, uint64_t seq) {
  const auto& cfs = cached_cf_map();
  const ColumnFamilyHandle* hp = nullptr;
  if (cfs)
    if (auto it = cfs->find(cf); it != cfs->end()) hp = &it->second;
  if (hp == nullptr) return DbError::unknown_column_family(std::to_string(cf));
  const engine::version::ColumnFamilyData* h = hp->get();
  // Held for this lookup only; the merge operator below runs on this thread.
  auto snap = mem_->read_snapshot();
  auto rit = snap->find(cf);
  MemList mems;
  if (rit != snap->end()) mems = read_order_raw(*rit->second);
  if (h->type() == CfType::Graph) {
    for (const auto& m : mems) {
      if (auto n = newest_visible(*m, key, seq)) {
        switch (n->type()) {
          case ValueType::Put: return std::optional<Bytes>(std::string(n->value()));
          case ValueType::Merge:
          case ValueType::PutWithTTL:
            return std::optional<Bytes>(decode_stored_value(static_cast<uint8_t>(ValueType::PutWithTTL), n->value()));
          default: return std::optional<Bytes>();
        }
      }
    }
    return std::optional<Bytes>();
  }
  const auto& op = h->merge_operator();
  // The merge path may run the column family's operator: hold the map for it rather than borrow
  // the thread's cached copy.
  std::shared_ptr<const ColumnFamilyMap> held_cfs;
  if (op) held_cfs = cfs;
  std::vector<std::string> operands;  // newest first
  std::optional<std::string> base;
  bool base_found = false;
  if (!op) {
    bool merge_seen = false;
    for (const auto& m : mems) {
      const engine::MemEntry* n = newest_visible(*m, key, seq);
      if (n == nullptr) continue;
      switch (n->type()) {
        case ValueType::Put: return std::optional<Bytes>(std::string(n->value()));
        case ValueType::PutWithTTL: return decode_stored_value(3, n->value());
        case ValueType::Delete: return std::optional<Bytes>();
        case ValueType::Merge: merge_seen = true; break;
      }
      break;
    }
    if (!merge_seen) {
      const auto& v = cached_version(*hp);
      if (seq >= latest_sequence()) {
        CORVANE_DB_ASSIGN_OR_RETURN(auto e, v->get(key));
        if (!e) return std::optional<Bytes>();
        if (e->first == ValueType::Put) return std::optional<Bytes>(std::move(e->second));
        if (e->first != ValueType::Merge) return decode_stored_value(static_cast<uint8_t>(e->first), e->second);
      } else {
        CORVANE_DB_ASSIGN_OR_RETURN(auto vs, sst_versions(*table_cache_, *v, key, seq));
        if (vs.empty() || vs[0].type == ValueType::Delete) return std::optional<Bytes>();
        if (vs[0].type != ValueType::Merge) return decode_stored_value(static_cast<uint8_t>(vs[0].type), vs[0].value);
      }
    }
  }
  // Merge path: gather operands newest first until a base or a tombstone.
  for (const auto& m : mems) {
    for (const engine::MemEntry* n = m->seek_user_key(key); n != nullptr && !base_found; n = n->next()) {
      if (n->user_key() != key) break;
      if (n->sequence() > seq) continue;
      switch (n->type()) {
        case ValueType::Merge: operands.push_back(decode_stored_value(2, n->value()).value_or("")); break;
        case ValueType::Put:
          base = std::string(n->value());
          base_found = true;
          break;
        case ValueType::PutWithTTL:
          base = decode_stored_value(3, n->value());
          base_found = true;
          break;
        case ValueType::Delete: base_found = true; break;
      }
    }
    if (base_found) break;
  }
  if (!base_found) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto vs, sst_versions(*table_cache_, *cached_version(*hp), key, seq));
    for (const auto& ver : vs) {
      if (ver.type == ValueType::Merge) {
        operands.push_back(decode_stored_value(2, ver.value).value_or(""));
        continue;
      }
      if (ver.type == ValueType::Put) base = ver.value;
      if (ver.type == ValueType::PutWithTTL) base = decode_stored_value(3, ver.value);
      base_found = true;
      break;
    }
  }
  if (operands.empty()) return base;
  // Without an operator the newest operand is the value, whatever lies below it, as the
  // iterator reads it.
  if (!op) return std::optional<Bytes>(std::move(operands[0]));
  std::vector<std::string_view> views(operands.begin(), operands.end());
  std::optional<std::string_view> existing;
  if (base) existing = *base;
  return op->full_merge(key, existing, views);
}

DbResult<std::vector<std::optional<Bytes>>> DbImpl::multi_get(uint32_t cf, const std::vector<Bytes>& keys) {
  std::vector<std::optional<Bytes>> out;
  if (keys.empty()) return out;
  CORVANE_DB_RETURN_IF_ERROR(cf_handle(cf));
  const uint64_t s = latest_sequence();
  out.reserve(keys.size());
  for (const auto& k : keys) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto v, read_at(cf, k, s));
    out.push_back(std::move(v));
  }
  return out;
}

MemLookup DbImpl::get_from_memtables(uint32_t cf, std::string_view key) {
  MemLookup out;
  auto snap = mem_->read_snapshot();
  auto it = snap->find(cf);
  if (it == snap->end()) return out;
  const uint64_t s = latest_sequence();
  for (const auto& m : read_order(*it->second)) {
    const auto* n = newest_visible(*m, key, s);
    if (!n) continue;
    switch (n->type()) {
      case ValueType::Put:
        out.kind = MemLookup::Kind::Found;
        out.value = std::string(n->value());
        return out;
      case ValueType::PutWithTTL:
        if (expired_ttl(n->value())) {
          out.kind = MemLookup::Kind::Tombstone;
        } else {
          out.kind = MemLookup::Kind::Found;
          out.value = decode_stored_value(3, n->value()).value_or("");
        }
        return out;
      case ValueType::Delete: out.kind = MemLookup::Kind::Tombstone; return out;
      case ValueType::Merge: return out;
    }
  }
  return out;
}

std::vector<std::pair<Bytes, Bytes>> DbImpl::memtable_prefix_scan(uint32_t cf, std::string_view prefix) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto snap = mem_->snapshot();
  auto it = snap->find(cf);
  if (it == snap->end()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& m : read_order(*it->second)) {
    for (const auto* n = m->seek_user_key(prefix); n != nullptr; n = n->next()) {
      auto k = n->user_key();
      if (k.substr(0, prefix.size()) != prefix) break;
      if (!seen.emplace(k).second) continue;
      if (n->type() == ValueType::Put || n->type() == ValueType::PutWithTTL)
        out.emplace_back(std::string(k), std::string(n->value()));
    }
  }
  return out;
}

std::optional<uint64_t> DbImpl::max_seq_in_memtables(uint32_t cf, std::string_view key) {
  auto snap = mem_->read_snapshot();
  auto it = snap->find(cf);
  if (it == snap->end()) return std::nullopt;
  std::optional<uint64_t> best;
  for (const auto& m : read_order(*it->second)) {
    const auto* n = m->seek_user_key(key);
    if (n && n->user_key() == key) best = std::max(best.value_or(0), n->sequence());
  }
  return best;
}

DbResult<std::optional<uint64_t>> DbImpl::max_seq_in_ssts(uint32_t cf, std::string_view key) {
  auto v = current_version(cf);
  if (!v) return std::optional<uint64_t>();
  CORVANE_DB_ASSIGN_OR_RETURN(auto vs, sst_versions(*table_cache_, *v, key, engine::kMaxSequence));
  if (vs.empty()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(vs[0].seq);
}

DbResult<std::pair<std::optional<Bytes>, uint64_t>> DbImpl::current_state(uint32_t cf, std::string_view key) {
  auto m = max_seq_in_memtables(cf, key);
  std::optional<uint64_t> n = m;
  if (!m) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto s, max_seq_in_ssts(cf, key));
    n = s;
  }
  if (n) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto value, read_at(cf, key, *n));
    return std::make_pair(std::move(value), *n);
  }
  CORVANE_DB_ASSIGN_OR_RETURN(auto value, get(cf, key));
  return std::make_pair(std::move(value), uint64_t{0});
}

DbResult<std::pair<std::optional<Bytes>, uint64_t>> DbImpl::get_with_seq(uint32_t cf, std::string_view key) {
  return current_state(cf, key);
}

DbResult<WriteBatch> DbImpl::evaluate_condition(uint32_t cf, std::string_view key, const WriteBatch& batch,
                                                const std::optional<Bytes>& value, uint64_t seq) {
  for (const auto& e : batch.iter()) {
    if ((e.op != engine::BatchOp::COND_PUT && e.op != engine::BatchOp::COND_DELETE) || e.cf_id != cf || e.key != key)
      continue;
    engine::KeyState own{value, seq};
    std::optional<DbError> read_error;
    auto reader = [&](uint32_t rcf, std::string_view rkey) -> Result<engine::KeyState> {
      auto r = current_state(rcf, rkey);
      if (!r.ok()) {
        Status st = r.error().to_status();
        read_error.emplace(std::move(r).error());
        return st;
      }
      return engine::KeyState{std::move(r->first), r->second};
    };
    auto holds = e.condition->holds(own, reader);
    if (!holds.ok()) {
      if (read_error) return std::move(*read_error);
      return DbError::other(std::string(holds.status().message()));
    }
    if (!*holds) return DbError::condition_failed(value.has_value(), value, seq);
    return strip_conditions(batch);
  }
  return DbError::invalid_argument("conditional_write requires a conditional entry");
}

// ---------------------------------------------------------------------------------------------
// Scans

DbStatus DbImpl::scan_live(uint32_t cf, std::string_view prefix, uint64_t seq,
                           const std::function<void(std::string_view, std::string_view)>& out) {
  CORVANE_DB_ASSIGN_OR_RETURN(auto h, cf_handle(cf));
  struct Best {
    uint64_t seq;
    ValueType type;
    std::string value;
  };
  std::map<std::string, Best, std::less<>> best;
  auto offer = [&](std::string_view k, uint64_t s, ValueType t, std::string_view v) {
    if (s > seq) return;
    auto it = best.find(k);
    if (it == best.end()) {
      best.emplace(std::string(k), Best{s, t, std::string(v)});
    } else if (s > it->second.seq) {
      it->second = Best{s, t, std::string(v)};
    }
  };
  auto snap = mem_->snapshot();
  if (auto it = snap->find(cf); it != snap->end()) {
    for (const auto& m : read_order(*it->second))
      for (const auto* n = m->seek_user_key(prefix); n != nullptr; n = n->next()) {
        if (n->user_key().substr(0, prefix.size()) != prefix) break;
        offer(n->user_key(), n->sequence(), n->type(), n->value());
      }
  }
  auto v = h->current();
  std::string target = engine::make_internal_key(prefix, engine::kMaxSequence, ValueType::PutWithTTL);
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : v->files(level)) {
      auto table = table_cache_->find_table(*f, v->cf_dir());
      if (!table.ok())
        return DbError::io(fmt::format("scan aborted: SST file {} in the live version failed to open ({}); skipping "
                                       "it would resurrect deleted keys or return stale values",
                                       f->file_number, table.error().to_string()));
      engine::sst::TwoLevelIterator it(*table);
      for (it.seek(target); it.valid(); it.next()) {
        auto parsed = engine::parse_internal_key(it.key());
        if (!parsed.ok()) return DbError::corruption(fmt::format("bad internal key in table {}", f->file_number));
        if (parsed->user_key.substr(0, prefix.size()) != prefix) break;
        offer(parsed->user_key, parsed->sequence, parsed->type, it.value());
      }
    }
  }
  for (const auto& [k, b] : best) {
    switch (b.type) {
      case ValueType::Put: out(k, b.value); break;
      case ValueType::PutWithTTL:
        if (auto val = decode_stored_value(3, b.value)) out(k, *val);
        break;
      case ValueType::Delete: break;
      case ValueType::Merge: {
        CORVANE_DB_ASSIGN_OR_RETURN(auto val, read_at(cf, k, seq));
        if (val) out(k, *val);
        break;
      }
    }
  }
  return {};
}

DbStatus DbImpl::scan_prefix(uint32_t cf, std::string_view prefix, const PrefixCallback& callback) {
  return scan_live(cf, prefix, latest_sequence(), callback);
}

namespace {

// A forward iterator over one memtable in internal-key order, reading the skip list in place.
class MemTableIterator final : public engine::sst::InternalIterator {
 public:
  explicit MemTableIterator(std::shared_ptr<MemTable> m) : m_(std::move(m)) {}
  bool valid() const override { return node_ != nullptr; }
  void seek_to_first() override { set(m_->first_entry()); }
  void seek(std::string_view target) override {
    auto parsed = engine::parse_internal_key(target);
    if (!parsed.ok()) {
      set(m_->seek_user_key(target));
      return;
    }
    const engine::MemEntry* n = m_->seek_user_key(parsed->user_key);
    while (n != nullptr && n->user_key() == parsed->user_key && n->sequence() > parsed->sequence) n = n->next();
    set(n);
  }
  void next() override { set(node_->next()); }
  std::string_view key() const override { return key_; }
  std::string_view value() const override { return node_->value(); }

 private:
  void set(const engine::MemEntry* n) {
    node_ = n;
    if (n != nullptr) {
      key_.clear();
      engine::append_internal_key(&key_, n->user_key(), n->sequence(), n->type());
    }
  }
  std::shared_ptr<MemTable> m_;
  const engine::MemEntry* node_ = nullptr;
  std::string key_;
};

}  // namespace

std::unique_ptr<DbIterator> DbImpl::iter(uint32_t cf, std::optional<uint64_t> snapshot) {
  auto h = cf_handle(cf);
  if (!h.ok()) return std::make_unique<VecDbIterator>();
  std::vector<std::unique_ptr<engine::sst::InternalIterator>> children;
  auto snap = mem_->snapshot();
  if (auto it = snap->find(cf); it != snap->end())
    for (const auto& m : read_order(*it->second)) children.push_back(std::make_unique<MemTableIterator>(m));
  auto v = (*h)->current();
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : v->files(level)) {
      if (f->file_type == engine::sst::FileType::GraphSst) continue;
      auto table = table_cache_->shared_reader_for(*f, v->cf_dir());
      if (!table.ok()) return std::make_unique<ErrorDbIterator>(engine::sst::scan_open_error(f->file_number, table.error()));
      std::optional<uint64_t> readahead;
      if (options_->scan_readahead_bytes > 0) readahead = options_->scan_readahead_bytes;
      children.push_back(std::make_unique<engine::sst::TwoLevelIterator>(*table, readahead));
    }
  }
  if (children.empty()) return std::make_unique<VecDbIterator>();
  // The children are positioned by the caller's first seek: positioning them here would read the
  // first data block of every table for nothing.
  return std::make_unique<engine::sst::MergingIterator>(std::move(children), snapshot.value_or(latest_sequence()),
                                                        (*h)->merge_operator());
}

}  // namespace corvane::db

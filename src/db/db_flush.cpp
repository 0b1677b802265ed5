// DbImpl flushes: memtables to level-0 table files, forced flushes, flush before close, graph
// column families (flush, piggyback flush, truncation).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "engine/sst/table_builder.h"
#include "util/env.h"

namespace corvane::db {

namespace fs = std::filesystem;
using engine::version::CfType;
using engine::version::VersionEdit;

std::shared_ptr<std::mutex> DbImpl::cf_flush_mutex(uint32_t cf) {
  std::lock_guard lk(flush_mutexes_mu_);
  auto& m = flush_mutexes_[cf];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::optional<uint64_t> DbImpl::needed_log_number(const std::vector<std::shared_ptr<MemTable>>& flushing) const {
  auto snap = mem_->snapshot();
  std::optional<uint64_t> min;
  bool unknown = false;
  auto take = [&](const std::shared_ptr<MemTable>& m) {
    if (std::find(flushing.begin(), flushing.end(), m) != flushing.end()) return;
    uint64_t mk = m->log_marker();
    if (mk == 0) unknown = true;
    min = min ? std::min(*min, mk) : mk;
  };
  for (const auto& [id, rec] : *snap) {
    if (rec->active->num_entries() > 0) take(rec->active);
    for (const auto& m : rec->frozen) take(m);
    for (const auto& m : rec->picked) take(m);
  }
  if (unknown) return std::nullopt;
  if (!min) return wal_marker();  // nothing in memory: every earlier segment is flushed
  return min;
}

void DbImpl::schedule_flush(uint32_t cf, std::vector<std::shared_ptr<MemTable>> memtables) {
  std::weak_ptr<DbImpl> weak = weak_from_this();
  if (weak.expired() || !bg_) return;
  size_t count = memtables.size();
  bg_->schedule_flush(cf, [weak, cf, memtables = std::move(memtables)] {
    auto db = weak.lock();
    if (!db) return;
    if (db->vs_->is_graph_cf(cf)) {
      if (auto st = db->graph_flush(memtables); !st.ok())
        db_log()->error("[DB] {} flush error: {}", "graph", st.error().to_string());
      return;
    }
    for (const auto& m : memtables) {
      auto st = db->flush_one(m);
      if (!st.ok()) {
        db_log()->error("[DB] {} flush error: {}", "KV", st.error().to_string());
        return;  // the remaining memtables stay frozen and readable
      }
    }
  }, count);
}

uint64_t DbImpl::reserve_sequence() {
  uint64_t s = allocate_sequences(1);
  raise_visible(s);
  return s;
}

uint64_t DbImpl::flushed_sequence_after(uint32_t cf, const std::vector<std::shared_ptr<MemTable>>& flushing) const {
  auto snap = mem_->snapshot();
  auto it = snap->find(cf);
  if (it == snap->end()) return 0;
  uint64_t lowest = UINT64_MAX;
  auto take = [&](const std::shared_ptr<MemTable>& m) {
    if (std::find(flushing.begin(), flushing.end(), m) != flushing.end()) return;
    // A memtable holds sequences above the one it was started at, and replayed records may lie
    // below that: count both.
    lowest = std::min({lowest, m->first_sequence(), m->min_sequence()});
  };
  take(it->second->active);
  for (const auto& m : it->second->frozen) take(m);
  for (const auto& m : it->second->picked) take(m);
  return lowest == 0 || lowest == UINT64_MAX ? 0 : lowest - 1;
}

DbStatus DbImpl::flush(uint32_t cf) {
  db_log()->info("[DB] manual flush requested for cf={}", cf);
  auto frozen = with_logged_writes_paused([&] { return mem_->freeze(cf, reserve_sequence(), wal_marker()); });
  if (!frozen.ok()) return DbError::unknown_column_family(std::string(frozen.status().message()));
  // Memtables already picked by a queued background job are older than the frozen ones: write
  // them first, so that table files follow memtable order (the job skips what is done).
  std::vector<std::shared_ptr<MemTable>> picked;
  {
    auto snap = mem_->snapshot();
    if (auto it = snap->find(cf); it != snap->end()) picked = it->second->picked;
  }
  for (const auto& m : picked) CORVANE_DB_RETURN_IF_ERROR(flush_one(m));
  while (auto m = mem_->pick_flush_candidate(cf)) CORVANE_DB_RETURN_IF_ERROR(flush_one(m));
  return {};
}

DbStatus DbImpl::flush_memtable(std::shared_ptr<MemTable> memtable) { return flush_one(memtable); }

DbStatus DbImpl::force_flush_cfs(const std::set<uint32_t>& ids) {
  for (uint32_t id : ids) {
    auto st = flush(id);
    if (!st.ok()) {
      if (st.error().kind() == engine::DbErrorKind::kUnknownColumnFamily) {
        db_log()->debug("[DB] force_flush_cfs: skipping dropped cf {} ({})", id, st.error().to_string());
        continue;
      }
      return st;
    }
  }
  return {};
}

DbStatus DbImpl::flush_before_close() {
  if (closed_.load()) return {};
  pre_close_flushing_.store(true);
  struct Reset {
    std::atomic<bool>* f;
    ~Reset() { f->store(false); }
  } reset{&pre_close_flushing_};
  if (bg_) bg_->wait_for_flushes();
  auto flush_all = [this]() -> DbStatus {
    for (uint32_t id : vs_->column_family_ids()) {
      const bool graph = vs_->is_graph_cf(id);
      // Loop until nothing of this column family is left in memory.
      for (int round = 0; round < 1000; ++round) {
        auto snap = mem_->snapshot();
        auto it = snap->find(id);
        if (it == snap->end()) break;
        bool active_data = it->second->active->num_entries() > 0;
        bool queued = !it->second->frozen.empty() || !it->second->picked.empty();
        snap.reset();
        if (!active_data && !queued) break;
        if (active_data) {
          if (graph)
            db_log()->info("[DB] close: flushing graph cf={}", id);
          else
            db_log()->info("[DB] close: flushing active memtable cf={}", id);
          auto f = with_logged_writes_paused([&] { return mem_->freeze(id, reserve_sequence(), wal_marker()); });
          if (!f.ok()) break;
        }
        bool any = false;
        while (auto m = mem_->pick_flush_candidate(id)) {
          any = true;
          CORVANE_DB_RETURN_IF_ERROR(flush_one(m));
        }
        if (!any) {
          // Picked memtables whose background job has not run: flush them here.
          auto snap2 = mem_->snapshot();
          auto it2 = snap2->find(id);
          if (it2 == snap2->end()) break;
          auto picked = it2->second->picked;
          snap2.reset();
          if (graph) {
            CORVANE_DB_RETURN_IF_ERROR(graph_flush(picked));
          } else {
            for (const auto& m : picked) CORVANE_DB_RETURN_IF_ERROR(flush_one(m));
          }
        }
      }
    }
    return {};
  };
  DbStatus st = flush_all();
  if (st.ok()) {
    (void)vs_->sync_manifest();
  } else {
    db_log()->error("[DB] flush before close failed: {}", st.error().to_string());
  }
  if (vlogs_) {
    auto c = vlogs_->sync_all();
    if (c.synced + c.failed > 0)
      db_log()->info("[DB] vlog sync-on-close: {} store(s) synced, {} failed", c.synced, c.failed);
  }
  close();
  return st;
}

std::vector<std::shared_ptr<MemTable>> DbImpl::still_frozen(
    uint32_t cf, const std::vector<std::shared_ptr<MemTable>>& memtables) const {
  std::vector<std::shared_ptr<MemTable>> out;
  auto snap = mem_->snapshot();
  auto it = snap->find(cf);
  if (it == snap->end()) return out;
  const auto& rec = *it->second;
  for (const auto& m : memtables) {
    if (m->cf_id() != cf) continue;
    if (std::find(rec.frozen.begin(), rec.frozen.end(), m) != rec.frozen.end() ||
        std::find(rec.picked.begin(), rec.picked.end(), m) != rec.picked.end())
      out.push_back(m);
  }
  return out;
}

DbStatus DbImpl::flush_one(const std::shared_ptr<MemTable>& memtable) {
  const uint32_t cf = memtable->cf_id();
  if (vs_->is_graph_cf(cf)) return graph_flush({memtable});
  CORVANE_DB_ASSIGN_OR_RETURN(bool flushed, flush_kv_locked(memtable));
  if (flushed) after_kv_flush(cf);
  return {};
}

void DbImpl::after_kv_flush(uint32_t cf) {
  if (pre_close_flushing_.load()) return;
  auto v = current_version(cf);
  if (v && v->files(0).size() >= options_->level0_file_num_compaction_trigger && bg_)
    bg_->request_compaction({cf, "flush"});
  for (uint32_t g : due_graph_flush_cfs()) piggyback_graph_flush(g);
}

DbResult<bool> DbImpl::flush_kv_locked(const std::shared_ptr<MemTable>& memtable) {
  const uint32_t cf = memtable->cf_id();
  auto cf_mu = cf_flush_mutex(cf);
  std::lock_guard flush_lock(*cf_mu);
  {
    // Another flush may have written this memtable already.
    auto snap = mem_->snapshot();
    auto it = snap->find(cf);
    if (it == snap->end()) return DbError::unknown_column_family(std::to_string(cf));
    const auto& rec = *it->second;
    bool present = std::find(rec.frozen.begin(), rec.frozen.end(), memtable) != rec.frozen.end() ||
                   std::find(rec.picked.begin(), rec.picked.end(), memtable) != rec.picked.end();
    if (!present) return false;
  }
  memtable->wait_for_inserters();
  CORVANE_DB_ASSIGN_OR_RETURN(auto cfd, vs_->column_family(cf));
  const uint64_t number = vs_->new_file_number();
  const std::string final_path = engine::sst::table_file_path_in(paths_.sst_dir, number, false, cfd->dir());
  if (cfd->dir()) {
    std::error_code ec;
    fs::create_directories(fs::path(final_path).parent_path(), ec);
  }
  const std::string tmp_path = final_path + ".tmp";
  db_log()->debug("[DB] flushing memtable cf={} to SST file_number={} path={}", cf, number, final_path);
  auto file = engine::open_writable_file(tmp_path, engine::sst::kTableWriteBuffer);
  if (!file.ok()) return DbError::io(std::string(file.status().message()));
  const ColumnFamilyOptions& topts = cfd->type() == CfType::System ? options_->system_cf : options_->user_cf;
  std::unique_ptr<engine::sst::FilterBlockBuilder> filter;
  if (topts.filter_policy) filter = std::make_unique<engine::sst::FilterBlockBuilder>(topts.filter_policy);
  engine::sst::TableBuilder builder(number, std::move(*file), static_cast<uint32_t>(topts.block_size),
                                    static_cast<uint32_t>(topts.block_restart_interval), std::move(filter),
                                    topts.compression);
  uint64_t count = 0;
  std::string ikey;
  for (const engine::MemEntry* n = memtable->first_entry(); n != nullptr; n = n->next()) {
    ikey.clear();
    engine::append_internal_key(&ikey, n->user_key(), n->sequence(), n->type());
    auto st = builder.add(ikey, n->value());
    if (!st.ok()) {
      std::error_code ec;
      fs::remove(tmp_path, ec);
      return std::move(st).error();
    }
    ++count;
  }
  db_log()->debug("[DB] flush: cf={} file_number={} memtable_entry_count={} iter_entry_count={}", cf, number,
                  memtable->num_entries(), count);
  auto finished = std::move(builder).finish();
  if (!finished.ok()) {
    std::error_code ec;
    fs::remove(tmp_path, ec);
    if (finished.error().kind() == engine::DbErrorKind::kEmptyTable) {
      auto st = mem_->finish_flush(cf, memtable);
      if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
      return true;
    }
    return std::move(finished).error();
  }
  auto& [meta, writer] = *finished;
  if (auto st = writer->flush(); !st.ok()) {
    std::error_code ec;
    fs::remove(tmp_path, ec);
    return DbError::io(std::string(st.message()));
  }
  if (auto st = engine::sst::atomic_write::commit(*writer, tmp_path, final_path); !st.ok()) {
    std::error_code ec;
    fs::remove(tmp_path, ec);
    return std::move(st).error();
  }
  db_log()->debug("[DB] flush: cf={} file_number={} sst_num_entries={} sst_file_size={}", cf, number,
                  meta.num_entries, meta.file_size);

  std::optional<uint64_t> min_log;
  if (wal_) min_log = needed_log_number({memtable});
  VersionEdit edit = engine::version::VersionSet::build_sst_install_edit(
      cf, static_cast<uint8_t>(cfd->type()), number, final_path, meta.num_entries, meta.file_size,
      meta.smallest_key, meta.largest_key, min_log && *min_log != 0 ? min_log : std::nullopt);
  if (uint64_t flushed = flushed_sequence_after(cf, {memtable}); flushed != 0) edit.flushed_sequence = flushed;
  edit.last_sequence = latest_sequence();
  for (const auto& [shard, lo, hi] : memtable->shard_index_ranges()) edit.flush_evidence.emplace_back(shard, hi);
  std::vector<VersionEdit> edits;
  edits.push_back(std::move(edit));
  CORVANE_DB_RETURN_IF_ERROR(vs_->log_and_apply(std::move(edits), true));
  note_flush_written(meta.file_size);
  if (auto st = mem_->finish_flush(cf, memtable); !st.ok())
    return DbError::unknown_column_family(std::string(st.message()));

  if (wal_) {
    if (auto needed = needed_log_number({}); needed && *needed != 0) wal_->delete_obsolete(*needed);
  }
  (void)table_cache_->find_table(meta, cfd->dir());
  db_log()->debug("[DB] memtable flush complete cf={} file_number={}", cf, number);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Graph column families

std::shared_ptr<const std::set<uint32_t>> DbImpl::graph_cf_ids() const {
  auto ids = std::make_shared<std::set<uint32_t>>();
  if (auto map = cf_slot_.load())
    for (const auto& [id, cf] : *map)
      if (cf->graph_name()) ids->insert(id);
  return ids;
}

void DbImpl::set_graph_flusher(std::shared_ptr<GraphFlusher> flusher) {
  std::lock_guard lk(graph_mu_);
  graph_flusher_ = std::move(flusher);
}

bool DbImpl::graph_flush_config_registered(uint32_t cf_id) const {
  auto cf = vs_->try_column_family(cf_id);
  if (!cf || !cf->graph_name()) return false;
  std::lock_guard lk(graph_mu_);
  return graph_configs_.count(*cf->graph_name()) != 0;
}

DbStatus DbImpl::graph_flush(const std::vector<std::shared_ptr<MemTable>>& memtables) {
  if (memtables.empty()) return {};
  const uint32_t cf = memtables.front()->cf_id();
  CORVANE_DB_ASSIGN_OR_RETURN(auto cfd, vs_->column_family(cf));
  if (!cfd->graph_name()) return DbError::invalid_argument(fmt::format("CF {} is not a graph CF", cf));
  auto cf_mu = cf_flush_mutex(cf);
  std::lock_guard flush_lock(*cf_mu);
  // Another flush may have written some of them already.
  const auto live = still_frozen(cf, memtables);
  if (live.empty()) return {};
  bool rows = false;
  for (const auto& m : live) {
    m->wait_for_inserters();
    rows = rows || m->num_entries() > 0;
  }
  if (rows) {
    std::shared_ptr<GraphFlusher> flusher;
    {
      std::lock_guard lk(graph_mu_);
      flusher = graph_flusher_;
    }
    if (!flusher)
      return DbError::unavailable(fmt::format(
          "graph flush of cf={} (group '{}') needs graph storage, and no graph flusher is installed; its {} "
          "memtable(s) stay frozen",
          cf, *cfd->graph_name(), live.size()));
    FlushMarks marks;
    if (wal_) {
      auto min_log = needed_log_number(live);
      if (min_log && *min_log != 0) marks.min_log_number = min_log;
    }
    marks.flushed_sequence = flushed_sequence_after(cf, live);
    CORVANE_DB_RETURN_IF_ERROR(flusher->flush(*this, cfd, live, marks));
  } else {
    db_log()->debug("[DB] graph flush: all memtables empty, skipping");
  }
  for (const auto& m : live)
    if (auto st = mem_->finish_flush(cf, m); !st.ok()) return DbError::unknown_column_family(std::string(st.message()));
  if (wal_) {
    if (auto needed = needed_log_number({}); needed && *needed != 0) wal_->delete_obsolete(*needed);
  }
  return {};
}

std::vector<uint32_t> DbImpl::due_graph_flush_cfs() {
  const uint64_t min_bytes = util::env_u64_clamped("CORVANE_GRAPH_MIN_FLUSH_BYTES", 16777216, 0, UINT64_MAX);
  // Bounded so that the delay fits a nanosecond count.
  const uint64_t delay =
      util::env_u64_clamped("CORVANE_GRAPH_MAX_FLUSH_DELAY_SECS", 60, 0, uint64_t{INT64_MAX} / 1000000000);
  auto ids = graph_cf_ids();
  if (ids->empty()) return {};
  return mem_->cfs_due_for_flush(*ids, min_bytes, std::chrono::seconds(delay));
}

void DbImpl::piggyback_graph_flush(uint32_t cf) {
  std::optional<std::string> group;
  if (auto cfd = vs_->try_column_family(cf)) group = cfd->graph_name();
  // The hooks run outside the lock, so that they may call back into the database.
  auto find_hooks = [&]() -> std::optional<std::pair<GraphFlushHook, GraphFlushHook>> {
    if (!group) return std::nullopt;
    std::lock_guard lk(graph_mu_);
    auto it = graph_hooks_.find(*group);
    if (it == graph_hooks_.end()) return std::nullopt;
    return it->second;
  };
  const bool hooked = [&] {
    auto hooks = find_hooks();
    if (!hooks) return false;
    if (hooks->first) hooks->first();
    return true;
  }();
  // The freeze needs the leader flag (with_logged_writes_paused). This runs after background
  // flushes, which a writer holding the flag may be waiting for: never wait for it long here,
  // the next flush tries again.
  bool took = false;
  if (wal_ && !holds_leader()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (!(took = try_take_leader()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!took) {
      db_log()->debug("[DB] piggyback graph flush cf={} deferred: writers busy", cf);
      if (hooked) {
        if (auto hooks = find_hooks(); hooks && hooks->second) hooks->second();
      }
      return;
    }
  }
  auto frozen = mem_->freeze(cf, reserve_sequence(), wal_marker());
  if (took) release_leader();
  if (!frozen.ok()) return;
  mem_->clear_graph_flush_timer(cf);
  const std::shared_ptr<MemTable> m = *frozen;
  m->wait_for_inserters();
  if (m->num_entries() == 0) {
    (void)mem_->finish_flush(cf, m);
    return;
  }
  if (auto st = graph_flush({m}); !st.ok()) {
    db_log()->warn("[DB] piggyback graph flush cf={} failed: {}", cf, st.error().to_string());
    return;
  }
  if (hooked) {
    // Hooks removed meanwhile are not called.
    if (auto hooks = find_hooks(); hooks && hooks->second) hooks->second();
  }
  if (bg_) bg_->request_compaction({cf, "piggyback"});
}

DbStatus DbImpl::truncate_graph_cf(uint32_t cf) {
  CORVANE_DB_RETURN_IF_ERROR(flush(cf));
  CORVANE_DB_ASSIGN_OR_RETURN(auto handle, cf_handle(cf));
  const auto version = handle->current();
  VersionEdit edit;
  edit.cf_id = cf;
  edit.cf_type = handle->type();
  for (int level = 0; level < engine::version::kNumLevels; ++level)
    for (const auto& f : version->files(level)) edit.del_files.emplace_back(static_cast<uint8_t>(level), f->file_number);
  const size_t removed = edit.del_files.size();
  {
    std::lock_guard lk(handle->delete_source_mutex());
    const bool graph = handle->type() == CfType::Graph;
    const uint64_t gen = vs_->new_file_number();
    CORVANE_DB_RETURN_IF_ERROR(engine::version::write_delete_source(paths_.sst_dir, gen, handle->dir(),
                                                                    engine::version::DeleteSource(graph)));
    edit.delete_source_gen = gen;
    edit.next_file_number = vs_->next_file_number();
    std::vector<VersionEdit> edits;
    edits.push_back(std::move(edit));
    // Synced before the in-memory reset: were the edit lost in a crash, the removed files would
    // come back as live data.
    CORVANE_DB_RETURN_IF_ERROR(vs_->log_and_apply(std::move(edits), true));
    handle->delete_source() = engine::version::DeleteSource(graph);
    handle->raise_delete_source_gen(gen);
  }
  db_log()->info("[DB] truncate_graph_cf cf={}: removed {} file(s), delete source reset", cf, removed);
  return {};
}

}  // namespace corvane::db

// DbImpl flushes: memtables to level-0 table files, forced flushes, flush before close.
#include <filesystem>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/db_internal.h"
#include "engine/sst/table_builder.h"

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
  bg_->schedule_flush(cf, [weak, memtables = std::move(memtables)] {
    auto db = weak.lock();
    if (!db) return;
    for (const auto& m : memtables) {
      auto st = db->flush_one(m);
      if (!st.ok()) {
        db_log()->error("[DB] {} flush error: {}", "KV", st.error().to_string());
        return;  // the remaining memtables stay frozen and readable
      }
    }
  }, count);
}

DbStatus DbImpl::flush(uint32_t cf) {
  db_log()->info("[DB] manual flush requested for cf={}", cf);
  uint64_t s = allocate_sequences(1);
  raise_visible(s);
  auto frozen = mem_->freeze(cf, s, wal_marker());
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
  pre_close_flushing_.store(true);
  struct Reset {
    std::atomic<bool>* f;
    ~Reset() { f->store(false); }
  } reset{&pre_close_flushing_};
  if (bg_) bg_->wait_for_flushes();
  for (uint32_t id : vs_->column_family_ids()) {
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
        uint64_t s = allocate_sequences(1);
        raise_visible(s);
        auto f = mem_->freeze(id, s, wal_marker());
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
        for (const auto& m : picked) CORVANE_DB_RETURN_IF_ERROR(flush_one(m));
      }
    }
  }
  return {};
}

DbStatus DbImpl::flush_one(const std::shared_ptr<MemTable>& memtable) {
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
    if (!present) return {};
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
      return st;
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
      return {};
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
    return st;
  }
  db_log()->debug("[DB] flush: cf={} file_number={} sst_num_entries={} sst_file_size={}", cf, number,
                  meta.num_entries, meta.file_size);

  std::optional<uint64_t> min_log;
  if (wal_) min_log = needed_log_number({memtable});
  VersionEdit edit = engine::version::VersionSet::build_sst_install_edit(
      cf, static_cast<uint8_t>(cfd->type()), number, final_path, meta.num_entries, meta.file_size,
      meta.smallest_key, meta.largest_key, min_log && *min_log != 0 ? min_log : std::nullopt);
  edit.last_sequence = latest_sequence();
  for (const auto& [shard, lo, hi] : memtable->shard_index_ranges()) edit.flush_evidence.emplace_back(shard, hi);
  std::vector<VersionEdit> edits;
  edits.push_back(std::move(edit));
  CORVANE_DB_RETURN_IF_ERROR(vs_->log_and_apply(std::move(edits), true));
  note_flush_written(meta.file_size);
  if (auto st = mem_->finish_flush(cf, memtable); !st.ok())
    return DbError::unknown_column_family(std::string(st.message()));

  if (!pre_close_flushing_.load()) {
    auto v = current_version(cf);
    if (v && v->files(0).size() >= options_->level0_file_num_compaction_trigger && bg_)
      bg_->request_compaction({cf, "flush"});
  }
  if (wal_) {
    if (auto needed = needed_log_number({}); needed && *needed != 0) wal_->delete_obsolete(*needed);
  }
  (void)table_cache_->find_table(meta, cfd->dir());
  db_log()->debug("[DB] memtable flush complete cf={} file_number={}", cf, number);
  return {};
}

}  // namespace corvane::db

// DbImpl: open, recovery wiring, column families, snapshots, close.
#include "db/db_impl.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "db/db_internal.h"
#include "engine/background/compaction_tick.h"
#include "engine/log/log_reader.h"
#include "engine/wal/wal_record.h"
#include "engine/sst/table.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::db {

namespace fs = std::filesystem;
using engine::version::CfType;
using engine::version::ColumnFamilyData;
using engine::version::VersionEdit;

const std::shared_ptr<spdlog::logger>& db_log() {
  static const auto l = util::logger("corvane::db::db_impl");
  return l;
}

namespace {

bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

DbStatus make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return DbError::io(ec, fmt::format("create directory {}", dir));
  return {};
}

// The number of a file "<digits>.<ext>" (one leading '+' allowed), or none.
std::optional<uint64_t> numbered_file(const std::string& name, std::string_view ext) {
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
  return util::parse_u64(std::string_view(name).substr(0, name.size() - ext.size()));
}

// Largest number among files with one of the extensions in dir and, one level down, in its
// subdirectories other than "quarantine".
uint64_t max_numbered(const std::string& dir, const std::vector<std::string_view>& exts) {
  uint64_t best = 0;
  auto scan = [&](const fs::path& d, bool recurse, auto& self) -> void {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      auto name = it->path().filename().string();
      if (it->is_directory(ec2)) {
        if (recurse && name != "quarantine") self(it->path(), false, self);
        continue;
      }
      for (auto ext : exts)
        if (auto n = numbered_file(name, ext)) best = std::max(best, *n);
    }
  };
  scan(dir, true, scan);
  return best;
}

}  // namespace

DbResult<std::shared_ptr<DbImpl>> DbImpl::open(const std::string& path, OpenArgs args) {
  std::shared_ptr<DbImpl> db(new DbImpl());
  auto st = db->open_impl(path, args);
  if (!st.ok()) {
    db->closed_.store(true);
    if (db->bg_) db->bg_->shutdown();
    return std::move(st).error();
  }
  db_log()->info("[DB] database '{}' opened successfully", path);
  return db;
}

DbStatus DbImpl::open_impl(const std::string& path, OpenArgs& args) {
  // 1. Options: given, or the options file over the defaults. A file that exists but does not
  // load fails the open with its error; a missing file means defaults.
  DbOptions opts;
  CompactionStyle style = default_compaction_style();
  if (args.options) {
    opts = *args.options;
  } else {
    if (!util::valid_utf8(path)) return DbError::invalid_argument("config path is not valid UTF-8: " + path);
    auto loaded = load_options_file(path);
    if (!loaded.ok()) {
      db_log()->error("[DB] options file of '{}' failed to load: {}", path, loaded.error().to_string());
      return std::move(loaded).error();
    }
    if (loaded->has_value()) {
      db_log()->info("[DB] options loaded from {}", (*loaded)->path);
      opts = (*loaded)->options;
      style = (*loaded)->compaction_style;
    } else {
      db_log()->debug("[DB] no options file found in '{}'; using defaults", path);
    }
  }
  paths_ = DbPaths::resolve(path, opts);
  options_ = std::make_shared<const DbOptions>(opts);
  compaction_style_ = std::make_shared<const CompactionStyle>(style);
  vlogs_ = std::move(args.vlogs);
  offload_ = std::move(args.offload);

  // 2. Directories.
  CORVANE_DB_RETURN_IF_ERROR(make_dirs(paths_.root));
  CORVANE_DB_RETURN_IF_ERROR(make_dirs(paths_.sst_dir));
  const bool exists = path_exists(paths_.root + "/CURRENT") && path_exists(paths_.manifest_dir);
  if (exists) {
    db_log()->info("[DB] opening existing database at '{}'", path);
  } else if (opts.create_if_missing) {
    db_log()->info("[DB] creating new database at '{}'", path);
  } else {
    db_log()->error("[DB] database does not exist at '{}' and create_if_missing=false", path);
    return DbError::other("DB does not exist");
  }
  CORVANE_DB_RETURN_IF_ERROR(make_dirs(paths_.manifest_dir));
  if (opts.enable_write_ahead_log) CORVANE_DB_RETURN_IF_ERROR(make_dirs(paths_.wal_dir));

  // 3. Caches and the version set.
  block_cache_ = std::make_shared<engine::sst::BlockCache>(opts.block_cache_capacity_override.value_or(opts.block_cache_size),
                                                           opts.block_cache_shard_count.value_or(16));
  filter_policy_ = engine::sst::default_filter_policy();
  table_cache_ = std::make_shared<engine::sst::TableCache>(paths_.sst_dir, block_cache_, filter_policy_,
                                                           static_cast<uint64_t>(std::max(opts.max_open_files, 1)));
  CORVANE_DB_ASSIGN_OR_RETURN(
      vs_, engine::version::VersionSet::recover({paths_.root, paths_.manifest_dir, paths_.sst_dir}, table_cache_,
                                                args.merge_operators));
  engine::version::publish_cf_map(&cf_slot_, vs_->cf_map());
  bump_cf_map_generation();

  // 4. File-number floor from the files on disk.
  uint64_t floor = std::max(max_numbered(paths_.sst_dir, {".sst", ".gsst", ".del"}),
                            opts.enable_write_ahead_log ? max_numbered(paths_.wal_dir, {".wal"}) : 0);

  // 5. The write-ahead log. When it is enabled and cannot be opened, the open fails: running
  // without it would acknowledge writes that no log holds.
  std::vector<std::pair<uint64_t, std::string>> segments;
  if (opts.enable_write_ahead_log) {
    std::error_code ec;
    for (fs::directory_iterator it(paths_.wal_dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (auto n = numbered_file(name, ".wal")) segments.emplace_back(*n, it->path().string());
    }
    std::sort(segments.begin(), segments.end());
    auto creator = [this](const std::string& p) -> Result<std::unique_ptr<engine::WritableFile>> {
      auto f = WalFile::open(p, engine::kWalWriteBuffer);
      if (!f.ok()) return f.status();
      {
        std::lock_guard lk(wal_files_mu_);
        wal_files_[p] = f->get();
      }
      return std::unique_ptr<engine::WritableFile>(std::move(*f));
    };
    auto rot = engine::WalRotation::open(paths_.wal_dir, creator);
    if (!rot.ok()) {
      db_log()->error("[DB] failed to open WAL rotator: {}", std::string(rot.status().message()));
      return DbError::io(fmt::format("open WAL in {}: {}", paths_.wal_dir, std::string(rot.status().message())));
    }
    wal_ = std::move(*rot);
    db_log()->info("[DB] WAL rotation enabled at {}", paths_.wal_dir);
  } else {
    db_log()->info("[DB] WAL disabled (distributed mode — Raft log is WAL)");
  }

  // 6. Memtables. Memtables that receive replayed records carry the oldest segment replayed,
  // so that no flush retires a segment whose records are still only in memory.
  const uint64_t min_log = vs_->min_log_number();
  uint64_t marker = wal_ ? wal_->current_log_number() : 0;
  for (const auto& [n, p] : segments)
    if (n >= min_log) {
      marker = std::min(marker, n);
      break;
    }
  mem_ = std::make_unique<MemTableSet>(vs_->visible_sequence().load(), vs_->column_family_ids(), marker);

  // 7. Background worker.
  bg_ = std::make_unique<engine::background::BackgroundWorker>(opts.max_background_flushes,
                                                               opts.max_background_compactions);
  if (args.compaction_paused) bg_->pause_compaction();
  start_compaction_pools();

  // 8. Replay.
  if (wal_ && !segments.empty()) CORVANE_DB_RETURN_IF_ERROR(replay_wal(segments));
  if (wal_) remove_flushed_segments_at_open(min_log, segments);

  // 9. Persist the file-number high-water mark and the sequence reached by the replay.
  {
    VersionEdit e;
    e.cf_id = engine::version::kSystemCfId;
    e.cf_type = CfType::System;
    e.next_file_number = std::max(vs_->next_file_number(), floor + 1);
    e.last_sequence = vs_->visible_sequence().load();
    std::vector<VersionEdit> edits;
    edits.push_back(std::move(e));
    CORVANE_DB_RETURN_IF_ERROR(vs_->log_and_apply(std::move(edits), true));
  }

  // 10. Orphan table files.
  if (vs_->recovery_inconsistent()) {
    db_log()->error(
        "[DB] orphan SST cleanup SKIPPED — MANIFEST recovery was inconsistent. Run quarantine manually only after "
        "verifying MANIFEST is the source of truth.");
  } else {
    quarantine_orphans();
    expire_quarantine(paths_.sst_dir + "/quarantine");
  }

  // 11. The start-up compaction scan, the compaction tick and the auto-tuner.
  start_compaction_threads();

  // 13. Table-hash verification in the background when asked for.
  if (util::env_enabled("CORVANE_SST_HASH_VERIFY_ON_BOOT")) {
    std::weak_ptr<DbImpl> weak = weak_from_this();
    std::thread([weak] {
      if (auto db = weak.lock()) (void)db->verify_table_hashes();
    }).detach();
  }
  return {};
}

uint64_t DbImpl::schedule_compaction_scan(const std::string& reason) {
  if (!compaction_pools_) return 0;
  return engine::background::compaction_scan(weak_from_this(), *compaction_pools_, reason);
}

engine::compaction::Level0Triggers DbImpl::level0_triggers() const {
  return {options_->level0_file_num_compaction_trigger, options_->level0_stop_writes_trigger};
}

void DbImpl::sync_value_logs() {
  if (vlogs_) (void)vlogs_->sync_all();
}

void DbImpl::remove_flushed_segments_at_open(uint64_t min_log_number,
                                             const std::vector<std::pair<uint64_t, std::string>>& segments) {
  for (const auto& [n, p] : segments) {
    if (n >= min_log_number) continue;
    std::error_code ec;
    if (fs::remove(p, ec)) {
      db_log()->debug("[DB] removed flushed WAL segment {} at recovery", p);
    } else if (ec) {
      db_log()->warn("[DB] could not remove flushed WAL segment {}: {}", p, ec.message());
    }
  }
}

DbStatus DbImpl::replay_wal(const std::vector<std::pair<uint64_t, std::string>>& segments) {
  const uint64_t min_log = vs_->min_log_number();
  const uint64_t current = wal_->current_log_number();
  uint64_t total = 0;
  uint64_t max_seq = vs_->visible_sequence().load();
  // Per column family: the sequence up to which its writes are in table files already.
  std::map<uint32_t, uint64_t> flushed;
  for (const auto& cf : vs_->list_column_families()) flushed[cf->id()] = cf->flushed_sequence();
  replaying_ = true;
  struct Reset {
    bool* f;
    ~Reset() { *f = false; }
  } reset{&replaying_};
  for (const auto& [number, path] : segments) {
    if (number >= current) continue;  // created by this open
    if (number < min_log) {
      db_log()->debug("[DB] WAL replay: skipping already-flushed segment {} (log_number={} < min_log_number={})", path,
                      number, min_log);
      continue;
    }
    auto file = engine::open_sequential_file(path);
    if (!file.ok()) {
      db_log()->error(
          "[DB] WAL replay: cannot open segment {} (log_number={} >= min_log_number={}): {}; halting recovery — no "
          "later WAL segment will be replayed (point-in-time recovery)",
          path, number, min_log, std::string(file.status().message()));
      break;
    }
    engine::WalReader reader(std::move(*file));
    uint64_t count = 0;
    bool halt = false;
    for (;;) {
      auto rec = reader.read_record();
      if (!rec.ok()) {
        db_log()->error("[DB] WAL replay: read error in segment {} (log_number={}): {}; halting recovery at the prior "
                        "durable prefix",
                        path, number, std::string(rec.status().message()));
        halt = true;
        break;
      }
      if (!rec->has_value()) break;
      auto view = engine::parse_wal_record(**rec);
      std::optional<WriteBatch> batch;
      if (view) batch = WriteBatch::from_rep(view->rep);
      if (!batch) {
        db_log()->error("[DB] WAL replay: undecodable record in segment {} (log_number={}); halting recovery at the "
                        "prior durable prefix",
                        path, number);
        halt = true;
        break;
      }
      if (batch->empty()) continue;
      if (view->first_sequence) {
        auto applied = replay_sequenced(*batch, *view->first_sequence, flushed);
        if (!applied.ok()) {
          if (applied.error().kind() == engine::DbErrorKind::kInvalidArgument ||
              applied.error().kind() == engine::DbErrorKind::kCorruption) {
            db_log()->warn("[DB] WAL replay: skipping record in segment {} (log_number={}): {}", path, number,
                           applied.error().to_string());
            continue;
          }
          return std::move(applied).error();
        }
        max_seq = std::max(max_seq, *view->first_sequence + batch->count() - 1);
        if (*applied) ++count;
        continue;
      }
      // A record of an older log carries no sequence: it takes fresh ones, as it always did.
      // A logged conditional batch was checked before it was logged: apply its stripped form.
      WriteBatch plain = batch->has_conditional() ? strip_conditions(*batch) : std::move(*batch);
      auto res = apply_batch(std::move(plain));
      if (!res.ok()) {
        auto kind = res.error().kind();
        if (kind == engine::DbErrorKind::kUnknownColumnFamily || kind == engine::DbErrorKind::kInvalidArgument) {
          db_log()->warn("[DB] WAL replay: skipping record in segment {} (log_number={}): {}", path, number,
                         res.error().to_string());
          continue;
        }
        return std::move(res).error();
      }
      ++count;
    }
    if (!halt && reader.end_state() == engine::ReaderEnd::kDamaged) halt = true;
    total += count;
    if (halt) {
      db_log()->error("[DB] WAL replay: segment {} (log_number={}) halted on interior corruption after {} record(s); "
                      "stopping recovery — no later WAL segment will be replayed (point-in-time recovery)",
                      path, number, count);
      break;
    }
  }
  max_seq = std::max(max_seq, vs_->visible_sequence().load());
  // Every counter reaches the highest replayed sequence.
  fetch_max(vs_->allocated_sequence(), max_seq);
  fetch_max(vs_->visible_sequence(), max_seq);
  if (total > 0)
    db_log()->info("[DB] WAL replay: recovered {} record(s) from {} standalone WAL segment(s)", total, segments.size());
  return {};
}

DbResult<bool> DbImpl::replay_sequenced(const WriteBatch& batch, uint64_t first,
                                        const std::map<uint32_t, uint64_t>& flushed) {
  CORVANE_DB_RETURN_IF_ERROR(batch.validate_for_apply());
  uint64_t seq = first;
  bool any = false;
  for (const auto& e : batch.iter()) {
    const uint64_t s = seq++;
    auto f = flushed.find(e.cf_id);
    // A family that no longer exists: its writes went with it.
    if (f == flushed.end()) continue;
    // Already in the family's table files.
    if (s <= f->second) continue;
    engine::EntryKind kind = engine::EntryKind::kPut;
    if (e.op == engine::BatchOp::DELETE || e.op == engine::BatchOp::COND_DELETE) kind = engine::EntryKind::kDelete;
    if (e.op == engine::BatchOp::MERGE) kind = engine::EntryKind::kMerge;
    auto st = mem_->insert_entry(e.cf_id, s, e.key, e.value, e.expire_at, kind);
    if (!st.ok()) return DbError::unknown_column_family(std::string(st.message()));
    any = true;
  }
  return any;
}

DbImpl::~DbImpl() {
  if (closed_.exchange(true)) return;
  if (bg_) bg_->shutdown();
  stop_compaction();
  uint64_t n = pending_unlink_.force_drain();
  if (n > 0) db_log()->info("[DB] pending_unlink force-drained {} obsolete file(s) on drop", n);
  if (vlogs_) (void)vlogs_->sync_all();
  if (vs_) (void)vs_->sync_manifest();
}

DbStatus DbImpl::manifest_check() const {
  if (!vs_->manifest_failed()) return {};
  return DbError::io(
      fmt::format("MANIFEST unusable after an earlier failure: {}", vs_->manifest_failure().value_or("unknown")));
}

void DbImpl::close() {
  if (closed_.exchange(true)) return;
  db_log()->info("[DB] closing database");
  if (bg_) bg_->shutdown();
  stop_compaction();
  uint64_t n = pending_unlink_.force_drain();
  if (n > 0) db_log()->info("[DB] pending_unlink force-drained {} obsolete file(s) at close", n);
  (void)vs_->sync_manifest();
  if (wal_) {
    auto w = wal_->current_writer();
    Status st = w->flush();
    if (st.ok()) st = w->sync();
    if (!st.ok()) db_log()->warn("[DB] WAL shutdown sync failed: {}", std::string(st.message()));
  }
}

// ---------------------------------------------------------------------------------------------
// Column families

DbResult<ColumnFamilyHandle> DbImpl::cf_handle(uint32_t id) const {
  auto map = cf_slot_.load();
  if (map) {
    auto it = map->find(id);
    if (it != map->end()) return it->second;
  }
  return DbError::unknown_column_family(std::to_string(id));
}

std::shared_ptr<const engine::version::Version> DbImpl::current_version(uint32_t id) const {
  auto map = cf_slot_.load();
  if (!map) return nullptr;
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second->current();
}

std::shared_ptr<const ColumnFamilyMap> DbImpl::column_families() const { return cf_slot_.load(); }

std::optional<uint32_t> DbImpl::cf_id_by_name(const std::string& name) {
  for (const auto& cf : vs_->list_column_families())
    if (cf->name() == name) return cf->id();
  return std::nullopt;
}

DbResult<ColumnFamilyHandle> DbImpl::create_column_family_with_type(const std::string& name, const CfOptions& options,
                                                                    uint8_t type) {
  std::lock_guard lk(cf_create_mu_);
  if (cf_id_by_name(name)) {
    db_log()->warn("[DB] create_column_family: CF '{}' already exists", name);
    return DbError::column_family_exists(name);
  }
  uint32_t id = vs_->next_cf_id();
  db_log()->info("[DB] creating column family '{}' with id={} type={}", name, id, type);
  auto cf = install_column_family(id, name, options, type);
  if (cf.ok()) db_log()->debug("[DB] column family '{}' (id={}) created successfully", name, id);
  return cf;
}

DbResult<ColumnFamilyHandle> DbImpl::install_column_family(uint32_t id, const std::string& name,
                                                           const CfOptions& options, uint8_t type) {
  auto cf = ColumnFamilyData::make(id, type <= 2 ? static_cast<CfType>(type) : CfType::User, name, table_cache_,
                                   options.merge_operator);
  if (type == kCfTypeGraph) cf->set_dir(engine::version::graph_cf_dir_name(id));
  CORVANE_DB_RETURN_IF_ERROR(vs_->create_column_family(cf, &cf_slot_));
  bump_cf_map_generation();
  mem_->add_cf(id, vs_->visible_sequence().load() + 1);
  if (wal_) {
    auto snap = mem_->snapshot();
    if (auto it = snap->find(id); it != snap->end()) it->second->active->set_log_marker(wal_marker());
  }
  return cf;
}

DbResult<uint32_t> DbImpl::create_column_family_with_id(uint32_t id, const std::string& name,
                                                        const CfOptions& options, uint8_t type) {
  {
    std::lock_guard lk(cf_create_mu_);
    auto existing = vs_->try_column_family(id);
    if (existing) {
      if (existing->name() != name)
        return DbError::column_family_exists(
            fmt::format("column family id {} is held by '{}', not '{}'", id, existing->name(), name));
      return id;
    }
    if (auto other = cf_id_by_name(name)) {
      return DbError::column_family_exists(fmt::format("{} (held at id {}, requested id {})", name, *other, id));
    }
    db_log()->info("[DB] creating column family '{}' with pinned id={} type={}", name, id, type);
    auto cf = install_column_family(id, name, options, type);
    if (!cf.ok()) return std::move(cf).error();
  }
  auto found = cf_id_by_name(name);
  if (!found)
    return DbError::other(
        fmt::format("column family '{}' is absent immediately after a successful pinned create at id {}", name, id));
  return *found;
}

DbStatus DbImpl::drop_column_family(uint32_t id) {
  db_log()->info("[DB] dropping column family id={}", id);
  CORVANE_DB_ASSIGN_OR_RETURN(auto cf, vs_->drop_column_family(id, &cf_slot_));
  bump_cf_map_generation();
  mem_->remove_cf(id);
  uint64_t count = 0;
  auto v = cf->current();
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : v->files(level)) {
      bool graph = f->file_type == engine::sst::FileType::GraphSst;
      auto path = engine::sst::table_file_path(paths_.sst_dir, f->file_number, graph, cf->dir());
      table_cache_->evict(f->file_number);
      pending_unlink_.enqueue(f, f->file_number, path, graph ? engine::FileKind::GraphSst : engine::FileKind::Sst);
      ++count;
    }
  }
  if (count > 0) db_log()->info("[DB] cf={} dropped: queued {} on-disk file(s) for delayed unlink", id, count);
  db_log()->debug("[DB] column family id={} dropped", id);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Snapshots and small accessors

uint64_t DbImpl::latest_sequence() const { return vs_->visible_sequence().load(std::memory_order_acquire); }

uint64_t DbImpl::snapshot() {
  std::lock_guard lk(snapshots_mu_);
  uint64_t s = latest_sequence();
  ++snapshots_[s];
  return s;
}

void DbImpl::release_snapshot(uint64_t sequence) {
  std::lock_guard lk(snapshots_mu_);
  auto it = snapshots_.find(sequence);
  if (it == snapshots_.end()) return;
  if (--it->second == 0) snapshots_.erase(it);
}

uint64_t DbImpl::oldest_snapshot() const {
  std::lock_guard lk(snapshots_mu_);
  return snapshots_.empty() ? UINT64_MAX : snapshots_.begin()->first;
}

void DbImpl::register_graph_flush_config(const std::string& group, GraphFlushConfig config) {
  std::lock_guard lk(graph_mu_);
  graph_configs_[group] = std::move(config);
}

void DbImpl::register_graph_flush_hooks(const std::string& group, GraphFlushHook first, GraphFlushHook second) {
  std::lock_guard lk(graph_mu_);
  graph_hooks_[group] = {std::move(first), std::move(second)};
}

std::vector<std::pair<uint64_t, std::shared_ptr<engine::sst::Table>>> DbImpl::graph_sst_readers(uint32_t cf) {
  std::vector<std::pair<uint64_t, std::shared_ptr<engine::sst::Table>>> out;
  auto v = current_version(cf);
  if (!v) return out;
  for (int level = 0; level < engine::version::kNumLevels; ++level)
    for (const auto& f : v->files(level))
      if (f->file_type == engine::sst::FileType::GraphSst) {
        auto t = table_cache_->find_table(*f, v->cf_dir());
        if (t.ok()) out.emplace_back(f->file_number, *t);
      }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::set<uint64_t> DbImpl::graph_sst_files_of_subindex(uint32_t cf, std::optional<uint32_t> sub) {
  std::set<uint64_t> out;
  auto v = current_version(cf);
  if (!v) return out;
  for (int level = 0; level < engine::version::kNumLevels; ++level)
    for (const auto& f : v->files(level))
      if (f->file_type == engine::sst::FileType::GraphSst && f->graph_sub == sub) out.insert(f->file_number);
  return out;
}

std::set<uint64_t> DbImpl::graph_sst_files(uint32_t cf) { return graph_sst_files_of_subindex(cf, std::nullopt); }

DbResult<std::optional<Bytes>> DbImpl::graph_sst_get(uint32_t cf, std::string_view key) {
  for (auto& [n, t] : graph_sst_readers(cf)) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto e, t->get(key));
    if (e) {
      if (e->first == engine::ValueType::Delete) return std::optional<Bytes>();
      return std::optional<Bytes>(decode_stored_value(static_cast<uint8_t>(e->first), e->second));
    }
  }
  return std::optional<Bytes>();
}

DbResult<std::vector<std::optional<Bytes>>> DbImpl::graph_sst_multi_get(uint32_t cf, const std::vector<Bytes>& keys) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    CORVANE_DB_ASSIGN_OR_RETURN(auto v, graph_sst_get(cf, k));
    out.push_back(std::move(v));
  }
  return out;
}

uint64_t DbImpl::uncompacted_l0_files(uint32_t cf) const {
  auto v = current_version(cf);
  if (!v) return 0;
  bool graph = vs_->is_graph_cf(cf);
  uint64_t n = 0;
  for (const auto& f : v->files(0)) {
    if (f->being_compacted && f->being_compacted->load(std::memory_order_acquire)) continue;
    if (graph && f->file_type != engine::sst::FileType::GraphSst) continue;
    ++n;
  }
  return n;
}

void DbImpl::notify_compaction_applied() {
  std::lock_guard lk(stall_mu_);
  stall_cv_.notify_all();
}

std::optional<std::string> DbImpl::wal_failure() const {
  std::lock_guard lk(wal_error_mu_);
  return wal_sticky_;
}

}  // namespace corvane::db

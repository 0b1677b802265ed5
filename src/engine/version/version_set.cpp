#include "engine/version/version_set.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/logging.h"

namespace corvane::engine::version {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::version::version_set");
  return l;
}

void fetch_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_acquire);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
}  // namespace

void publish_cf_map(PublishedCfMap* slot, const CfMap& map) {
  if (slot == nullptr) return;
  slot->store(std::make_shared<const CfMap>(map));
}

bool clear_cfs_for_restore(const VersionSet& vs, const PublishedCfMap& published, const std::vector<uint32_t>& ids,
                           const std::function<bool(uint32_t id, bool is_graph)>& clear) {
  bool all_ok = true;
  for (uint32_t id : ids) {
    if (!vs.column_family(id).ok()) continue;
    bool is_graph = false;
    if (auto map = published.load()) {
      auto it = map->find(id);
      is_graph = it != map->end() && it->second && it->second->graph_name().has_value();
    }
    if (!clear(id, is_graph)) all_ok = false;
  }
  return all_ok;
}

VersionSet::VersionSet(VersionSetPaths paths, std::shared_ptr<sst::TableCache> table_cache)
    : paths_(std::move(paths)), table_cache_(std::move(table_cache)) {}

uint32_t VersionSet::next_cf_id() const {
  std::lock_guard lk(mu_);
  return static_cast<uint32_t>(std::min(next_cf_id_, kU32Max));
}

uint32_t VersionSet::next_local_cf_id() const {
  std::lock_guard lk(mu_);
  return next_local_cf_id_;
}

DbStatus VersionSet::sticky_check() const {
  if (manifest_failure_) return DbError::io(fmt::format("MANIFEST unusable after an earlier failure: {}", *manifest_failure_));
  if (!manifest_) return DbError::io("MANIFEST is not open");
  return {};
}

DbStatus VersionSet::fail_manifest(DbError e) {
  if (!manifest_failure_) {
    // Kept without the kind's prefix: the texts built from it add their own.
    manifest_failure_ = e.kind() == DbErrorKind::kIo ? e.detail() : e.to_string();
    manifest_failed_.store(true, std::memory_order_release);
    log()->error("[VersionSet] MANIFEST write failed; refusing further edits until reopen: {}", *manifest_failure_);
  }
  return DbError::io(e.kind() == DbErrorKind::kIo ? e.detail() : e.to_string(), e.os_errno());
}

std::optional<std::string> VersionSet::manifest_failure() const {
  std::lock_guard lk(mu_);
  return manifest_failure_;
}

DbStatus VersionSet::write_cf_edit(const VersionEdit& e) {
  CORVANE_DB_RETURN_IF_ERROR(sticky_check());
  if (auto st = manifest_->write_edit(e); !st.ok()) return fail_manifest(std::move(st).error());
  if (auto st = manifest_->sync(); !st.ok()) return fail_manifest(std::move(st).error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Column families

DbStatus VersionSet::create_column_family(CfPtr cf, PublishedCfMap* slot) {
  std::lock_guard lk(mu_);
  log()->info("[VersionSet] inserting CF id={} name='{}'", cf->id(), cf->name());
  if (cfs_.count(cf->id())) {
    log()->warn("[VersionSet] CF id={} already exists", cf->id());
    return DbError::column_family_exists(fmt::format("ColumnFamilyId {} already exists", cf->id()));
  }
  VersionEdit e;
  e.cf_id = cf->id();
  e.cf_type = cf->type();
  e.is_cf_add = true;
  e.cf_name = cf->name();
  e.cf_dir = cf->dir();
  CORVANE_DB_RETURN_IF_ERROR(write_cf_edit(e));
  uint32_t id = cf->id();
  cfs_[id] = std::move(cf);
  if (next_cf_id_ <= id) next_cf_id_ = std::min<uint64_t>(uint64_t{id} + 1, kU32Max);
  if (id < kLocalCfIdBand && id >= next_local_cf_id_) next_local_cf_id_ = id + 1;
  publish_cf_map(slot, cfs_);
  return {};
}

DbResult<CfPtr> VersionSet::drop_column_family(uint32_t id, PublishedCfMap* slot) {
  std::lock_guard lk(mu_);
  log()->info("[VersionSet] removing CF id={}", id);
  auto it = cfs_.find(id);
  if (it == cfs_.end()) {
    log()->warn("[VersionSet] CF id={} not found for removal", id);
    return DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", id));
  }
  VersionEdit e;
  e.cf_id = id;
  e.is_cf_drop = true;
  e.cf_type = CfType::User;
  CORVANE_DB_RETURN_IF_ERROR(write_cf_edit(e));
  CfPtr removed = std::move(it->second);
  cfs_.erase(it);
  publish_cf_map(slot, cfs_);
  return removed;
}

DbResult<uint32_t> VersionSet::allocate_cf_id() {
  std::lock_guard lk(mu_);
  while (next_local_cf_id_ < kLocalCfIdBand) {
    uint32_t id = next_local_cf_id_++;
    if (cfs_.count(id)) continue;
    if (next_cf_id_ <= id) next_cf_id_ = uint64_t{id} + 1;
    return id;
  }
  // Above the band: a first id for which u32 max stays reachable is tracked in 64 bits so that
  // handing out 4294967295 marks the space as exhausted.
  uint64_t cand = std::max<uint64_t>(next_cf_id_, kLocalCfIdBand);
  while (cand <= kU32Max && cfs_.count(static_cast<uint32_t>(cand))) ++cand;
  if (cand > kU32Max) {
    next_cf_id_ = cand;
    return DbError::other("column family ids exhausted: every id above the node-local band is in use");
  }
  log()->warn(
      "[VersionSet] node-local CF id band (<{}) is full; allocating {} outside it — this id may collide with a "
      "metadata-registered CF",
      kLocalCfIdBand, cand);
  next_cf_id_ = cand + 1;
  return static_cast<uint32_t>(cand);
}

uint32_t VersionSet::next_local_cf_id(const CfMap& map) {
  uint32_t next = 2;
  for (const auto& [id, cf] : map)
    if (id < kLocalCfIdBand) next = std::max(next, id + 1);
  return next;
}

DbResult<CfPtr> VersionSet::column_family(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = cfs_.find(id);
  if (it == cfs_.end()) return DbError::invalid_column_family(fmt::format("CF id {} not found", id));
  return it->second;
}

CfPtr VersionSet::try_column_family(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = cfs_.find(id);
  return it == cfs_.end() ? nullptr : it->second;
}

bool VersionSet::is_graph_cf(uint32_t id) const {
  auto cf = try_column_family(id);
  return cf && cf->graph_name().has_value();
}

std::vector<CfPtr> VersionSet::list_column_families() const {
  std::lock_guard lk(mu_);
  std::vector<CfPtr> out;
  for (const auto& [id, cf] : cfs_) out.push_back(cf);
  return out;
}

std::vector<uint32_t> VersionSet::column_family_ids() const {
  std::lock_guard lk(mu_);
  std::vector<uint32_t> out;
  for (const auto& [id, cf] : cfs_) out.push_back(id);
  return out;
}

CfMap VersionSet::cf_map() const {
  std::lock_guard lk(mu_);
  return cfs_;
}

std::unordered_set<uint64_t> VersionSet::live_file_numbers() const {
  std::lock_guard lk(mu_);
  std::unordered_set<uint64_t> out;
  for (const auto& [id, cf] : cfs_)
    for (const auto& level : cf->current()->levels())
      for (const auto& f : level) out.insert(f->file_number);
  for (const auto& r : registrations_) out.insert(r.file_numbers.begin(), r.file_numbers.end());
  return out;
}

CheckpointState VersionSet::checkpoint_state() const {
  std::lock_guard lk(mu_);
  CheckpointState s;
  for (const auto& [id, cf] : cfs_) {
    CfCheckpointState c{cf->name(), id, cf->type(), {}, cf->flushed_sequence()};
    auto v = cf->current();
    for (int level = 0; level < kNumLevels; ++level)
      for (const auto& f : v->files(level)) c.files.emplace_back(level, f);
    s.column_families.push_back(std::move(c));
  }
  s.last_sequence = last_sequence();
  s.next_file_number = next_file_number();
  s.min_log_number = min_log_number();
  return s;
}

uint64_t VersionSet::graph_covered_raft_index(uint32_t id) const {
  auto cf = try_column_family(id);
  return cf ? cf->current()->max_graph_covered_raft_index() : 0;
}

std::optional<uint64_t> VersionSet::lookup_flush_evidence(uint32_t id, uint64_t shard) const {
  std::lock_guard lk(mu_);
  auto it = cfs_.find(id);
  if (it == cfs_.end()) return std::nullopt;
  return it->second->flush_evidence(shard);
}

std::optional<DigestCheckpoint> VersionSet::digest_checkpoint(uint64_t shard) const {
  std::lock_guard lk(digest_mu_);
  auto it = digest_checkpoints_.find(shard);
  if (it == digest_checkpoints_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Installing edits

DbStatus VersionSet::log_and_apply(std::vector<VersionEdit> edits, bool sync) {
  if (edits.empty()) return {};
  std::lock_guard lk(mu_);
  return log_and_apply_locked(std::move(edits), sync);
}

DbStatus VersionSet::log_and_apply_checked(VersionEdit edit,
                                           const std::function<DbStatus(const Version&)>& precheck) {
  std::lock_guard lk(mu_);
  if (auto it = cfs_.find(edit.cf_id); it != cfs_.end()) CORVANE_DB_RETURN_IF_ERROR(precheck(*it->second->current()));
  std::vector<VersionEdit> v;
  v.push_back(std::move(edit));
  return log_and_apply_locked(std::move(v), false);
}

DbStatus VersionSet::log_and_apply_locked(std::vector<VersionEdit> edits, bool sync) {
  CORVANE_DB_RETURN_IF_ERROR(sticky_check());
  for (auto& e : edits) {
    log()->debug("[VersionSet] log_and_apply cf={} is_cf_add={} is_cf_drop={} add_files={} del_files={}", e.cf_id,
                 e.is_cf_add, e.is_cf_drop, e.add_files.size(), e.del_files.size());
    if (!e.is_cf_add && !e.is_cf_drop && e.has_file_changes() && !cfs_.count(e.cf_id)) {
      // The family was dropped while the job ran: its files are orphans now, and a file change
      // for an unknown family must not reach the MANIFEST.
      log()->warn("[VersionSet] CF id={} no longer exists; dropping {} added and {} deleted file(s) of the edit",
                  e.cf_id, e.add_files.size(), e.del_files.size());
      e.add_files.clear();
      e.del_files.clear();
    }
    if (auto st = manifest_->write_edit(e); !st.ok()) return fail_manifest(std::move(st).error());
  }
  if (auto st = manifest_->flush(); !st.ok()) return fail_manifest(std::move(st).error());
  if (sync) {
    if (auto st = manifest_->sync(); !st.ok()) return fail_manifest(std::move(st).error());
  }
  for (const auto& e : edits) {
    auto it = cfs_.find(e.cf_id);
    if (it != cfs_.end()) it->second->install(Version::apply_edit(*it->second->current(), e));
    if (e.next_file_number) fetch_max(next_file_number_, *e.next_file_number);
    if (e.last_sequence) fetch_max(last_sequence_, *e.last_sequence);
    if (e.min_log_number) fetch_max(min_log_number_, *e.min_log_number);
    if (e.flushed_sequence && it != cfs_.end()) it->second->raise_flushed_sequence(*e.flushed_sequence);
    if (!e.flush_evidence.empty() && it != cfs_.end())
      for (const auto& [shard, index] : e.flush_evidence) it->second->merge_flush_evidence(shard, index);
    if (e.op_digest_checkpoint) {
      std::lock_guard dl(digest_mu_);
      auto& cp = digest_checkpoints_[e.op_digest_checkpoint->shard_id];
      if (e.op_digest_checkpoint->covers >= cp.covers)
        cp = DigestCheckpoint{e.op_digest_checkpoint->anchor, e.op_digest_checkpoint->covers,
                              e.op_digest_checkpoint->digest};
    }
  }
  return {};
}

DbStatus VersionSet::sync_manifest() {
  std::lock_guard lk(mu_);
  CORVANE_DB_RETURN_IF_ERROR(sticky_check());
  if (auto st = manifest_->sync(); !st.ok()) return fail_manifest(std::move(st).error());
  return {};
}

VersionEdit VersionSet::build_sst_install_edit(uint32_t cf_id, uint8_t cf_type, uint64_t file_number,
                                               const std::string& path, uint64_t num_entries, uint64_t file_size,
                                               std::string smallest, std::string largest,
                                               std::optional<uint64_t> min_log_number) {
  log()->info("[VersionSet] building SST install edit cf={} file_number={} path={}", cf_id, file_number, path);
  VersionEdit e;
  e.cf_id = cf_id;
  e.cf_type = cf_type <= 2 ? static_cast<CfType>(cf_type) : CfType::User;
  e.add_files.emplace_back(
      0, FileMetaData::make(file_number, file_size, num_entries, std::move(smallest), std::move(largest)));
  e.min_log_number = min_log_number;
  return e;
}

DbStatus VersionSet::record_flush_evidence(uint32_t cf_id, uint8_t cf_type, uint64_t shard, uint64_t index) {
  VersionEdit e;
  e.cf_id = cf_id;
  e.cf_type = cf_type <= 2 ? static_cast<CfType>(cf_type) : CfType::User;
  e.flush_evidence.emplace_back(shard, index);
  std::vector<VersionEdit> v;
  v.push_back(std::move(e));
  return log_and_apply(std::move(v), true);
}

// ---------------------------------------------------------------------------------------------
// Compaction registration

namespace {
struct KeyRange {
  std::vector<uint64_t> numbers;
  std::string smallest, largest;
};

KeyRange compaction_key_range(const CompactionPlan& p) {
  KeyRange r;
  bool first = true;
  auto visit = [&](const std::vector<FilePtr>& files) {
    for (const auto& f : files) {
      r.numbers.push_back(f->file_number);
      if (first || compare_bound_keys(f->smallest_key, r.smallest) < 0) r.smallest = f->smallest_key;
      if (first || compare_bound_keys(f->largest_key, r.largest) > 0) r.largest = f->largest_key;
      first = false;
    }
  };
  visit(p.upper_inputs);
  visit(p.lower_inputs);
  return r;
}

void set_flags(const CompactionPlan& p, bool v) {
  for (const auto& f : p.upper_inputs) f->being_compacted->store(v, std::memory_order_release);
  for (const auto& f : p.lower_inputs) f->being_compacted->store(v, std::memory_order_release);
}
}  // namespace

bool VersionSet::try_register_compaction(const CompactionPlan& plan) {
  log()->debug("[VersionSet] try_register_compaction cf={} upper_level={} lower_level={}", plan.cf_id,
               plan.upper_level, plan.lower_level);
  KeyRange range = compaction_key_range(plan);
  if (range.numbers.empty()) return false;
  std::lock_guard lk(mu_);
  if (auto it = cfs_.find(plan.cf_id); it != cfs_.end()) {
    auto v = it->second->current();
    auto check = [&](const std::vector<FilePtr>& inputs, uint64_t level) {
      for (const auto& f : inputs) {
        bool present = level < kNumLevels &&
                       std::any_of(v->files(static_cast<int>(level)).begin(), v->files(static_cast<int>(level)).end(),
                                   [&](const FilePtr& g) { return g->file_number == f->file_number; });
        if (!present) {
          log()->warn("[VersionSet] rejecting stale compaction plan: file {} no longer in L{}", f->file_number, level);
          return false;
        }
      }
      return true;
    };
    if (!check(plan.upper_inputs, plan.upper_level) || !check(plan.lower_inputs, plan.lower_level)) return false;
  }
  auto is_graph = [](const FilePtr& f) { return f->file_type == FileType::GraphSst; };
  bool graph_only = std::all_of(plan.upper_inputs.begin(), plan.upper_inputs.end(), is_graph) &&
                    std::all_of(plan.lower_inputs.begin(), plan.lower_inputs.end(), is_graph);
  // Ranges are compared by user key, both ends inclusive.
  std::string_view lo = bound_user_key(range.smallest), hi = bound_user_key(range.largest);
  for (const auto& r : registrations_) {
    if (r.cf_id != plan.cf_id) continue;
    for (uint64_t n : range.numbers)
      if (std::find(r.file_numbers.begin(), r.file_numbers.end(), n) != r.file_numbers.end()) return false;
    if (graph_only || r.graph_only) continue;
    if (hi >= bound_user_key(r.smallest_key) && bound_user_key(r.largest_key) >= lo) return false;
  }
  set_flags(plan, true);
  registrations_.push_back(CompactionRegistration{std::move(range.numbers), std::move(range.smallest),
                                                  std::move(range.largest), std::chrono::steady_clock::now(),
                                                  plan.upper_level, plan.lower_level, plan.cf_id, graph_only});
  log()->info("[VersionSet] compaction registered cf={} upper_level={} lower_level={}", plan.cf_id, plan.upper_level,
              plan.lower_level);
  return true;
}

void VersionSet::finish_compaction(const CompactionPlan& plan) {
  log()->info("[VersionSet] finish_compaction cf={} upper_level={} lower_level={}", plan.cf_id, plan.upper_level,
              plan.lower_level);
  set_flags(plan, false);
  std::vector<uint64_t> numbers;
  for (const auto& f : plan.upper_inputs) numbers.push_back(f->file_number);
  for (const auto& f : plan.lower_inputs) numbers.push_back(f->file_number);
  std::lock_guard lk(mu_);
  std::erase_if(registrations_,
                [&](const CompactionRegistration& r) { return r.cf_id == plan.cf_id && r.file_numbers == numbers; });
}

std::unordered_set<uint64_t> VersionSet::files_being_compacted(uint32_t cf_id) const {
  std::vector<CompactionRegistration> copy;
  {
    std::lock_guard lk(mu_);
    copy = registrations_;
  }
  std::unordered_set<uint64_t> out;
  for (const auto& r : copy)
    if (r.cf_id == cf_id) out.insert(r.file_numbers.begin(), r.file_numbers.end());
  return out;
}

std::vector<StaleCompaction> VersionSet::stale_compactions(std::chrono::steady_clock::duration min_age) const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  std::vector<StaleCompaction> out;
  for (const auto& r : registrations_) {
    auto age = std::max(now - r.registered_at, std::chrono::steady_clock::duration::zero());
    if (age >= min_age) out.push_back({age, r.cf_id, r.file_numbers});
  }
  return out;
}

bool VersionSet::force_clear_compaction(uint32_t cf_id, const std::vector<uint64_t>& numbers) {
  std::vector<FilePtr> files;
  {
    std::lock_guard lk(mu_);
    if (auto it = cfs_.find(cf_id); it != cfs_.end())
      for (const auto& level : it->second->current()->levels())
        for (const auto& f : level)
          if (std::find(numbers.begin(), numbers.end(), f->file_number) != numbers.end()) files.push_back(f);
  }
  size_t removed;
  {
    std::lock_guard lk(mu_);
    removed = std::erase_if(registrations_, [&](const CompactionRegistration& r) {
      return r.cf_id == cf_id && r.file_numbers == numbers;
    });
  }
  if (removed == 0) return false;
  for (const auto& f : files) f->being_compacted->store(false, std::memory_order_release);
  return true;
}

size_t VersionSet::clear_orphaned_being_compacted(uint32_t cf_id) {
  std::vector<FilePtr> files;
  std::unordered_set<uint64_t> registered;
  {
    std::lock_guard lk(mu_);
    if (auto it = cfs_.find(cf_id); it != cfs_.end())
      for (const auto& level : it->second->current()->levels()) files.insert(files.end(), level.begin(), level.end());
    for (const auto& r : registrations_)
      if (r.cf_id == cf_id) registered.insert(r.file_numbers.begin(), r.file_numbers.end());
  }
  size_t cleared = 0;
  for (const auto& f : files)
    if (!registered.count(f->file_number) && f->being_compacted->exchange(false, std::memory_order_acq_rel)) ++cleared;
  return cleared;
}

}  // namespace corvane::engine::version

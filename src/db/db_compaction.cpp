// The database as the compaction machinery sees it: settings, snapshots, result installation,
// and the start of the compaction pools, tick and auto-tuner.
#include <variant>

#include "db/db_impl.h"
#include "engine/background/auto_tuner.h"
#include "engine/background/compaction_tick.h"

namespace corvane::db {

namespace {
engine::compaction::TableOptions table_options(const ColumnFamilyOptions& o) {
  engine::compaction::TableOptions t;
  t.block_size = static_cast<uint32_t>(o.block_size);
  t.restart_interval = static_cast<uint32_t>(o.block_restart_interval);
  t.compression = o.compression;
  t.filter_policy = o.filter_policy;
  return t;
}
}  // namespace

std::vector<uint64_t> DbImpl::snapshot_sequences() const {
  std::lock_guard lk(snapshots_mu_);
  std::vector<uint64_t> out;
  out.reserve(snapshots_.size());
  for (const auto& [seq, n] : snapshots_) out.push_back(seq);
  return out;
}

engine::compaction::CompactionSettings DbImpl::compaction_settings() const {
  engine::compaction::CompactionSettings s;
  const DbOptions& o = *options_;
  if (const auto* level = std::get_if<LevelStyle>(compaction_style_.get())) {
    s.leveled.level_targets = level->max_level_sizes;
  } else {
    s.universal = true;
  }
  s.leveled.level_multiplier = o.user_cf.level_multiplier;
  s.leveled.dynamic_level_targets = o.user_cf.level_compaction_dynamic_size;
  s.leveled.level0_trigger = static_cast<uint32_t>(o.level0_file_num_compaction_trigger & 0xffffffffu);
  s.executor.sst_dir = paths_.sst_dir;
  s.executor.system_table = table_options(o.system_cf);
  s.executor.other_table = table_options(o.user_cf);
  s.executor.target_file_size = o.user_cf.target_file_size;
  s.executor.max_subcompactions = o.max_subcompactions;
  s.executor.rate_limit_bytes_per_sec = o.compaction_rate_limit_bytes_per_sec;
  s.max_background_compactions = std::max<uint64_t>(o.max_background_compactions, 1);
  return s;
}

engine::compaction::ApplyContext DbImpl::compaction_apply_context() {
  std::weak_ptr<DbImpl> weak = weak_from_this();
  engine::compaction::ApplyContext ctx{vs_, paths_.sst_dir, &pending_unlink_, [weak] {
                                         if (auto db = weak.lock()) db->notify_compaction_applied();
                                       }};
  ctx.on_written = [weak](uint64_t bytes) {
    if (auto db = weak.lock()) db->note_compaction_written(bytes);
  };
  return ctx;
}

void DbImpl::start_compaction_pools() {
  compaction_pools_ = engine::background::CompactionPools::start(std::max<uint64_t>(options_->max_background_flushes, 1),
                                                                 std::max<uint64_t>(options_->max_background_compactions, 1));
  // The auto-tuner sizes the flush pool through these. The worker outlives every call: the tuner
  // is joined in stop_compaction, before the worker is destroyed, and the control is dropped there.
  engine::background::BackgroundWorker* bg = bg_.get();
  compaction_pools_->set_flush_control(engine::background::FlushPoolControl{
      [bg] { return bg->flush_queue_depth(); }, [bg] { return static_cast<size_t>(bg->flush_threads()); },
      [bg](size_t n) { bg->resize_flush_pool(n); }});
  std::weak_ptr<engine::compaction::CompactionHost> host = weak_from_this();
  std::weak_ptr<engine::background::CompactionPools> pools = compaction_pools_;
  bg_->set_compaction_handler([host, pools](const engine::background::CompactionRequest& r) {
    if (auto p = pools.lock()) p->schedule_compaction(host, r.cf_id);
  });
}

void DbImpl::start_compaction_threads() {
  std::weak_ptr<engine::compaction::CompactionHost> host = weak_from_this();
  auto settings = engine::background::CompactionTickSettings::from_env();
  if (!compaction_paused()) {
    compaction_threads_ = engine::background::start_compaction_threads(host, compaction_pools_, settings);
  } else if (!settings.disabled) {
    std::weak_ptr<engine::background::CompactionPools> pools = compaction_pools_;
    compaction_threads_.emplace_back(engine::background::compaction_tick, host, pools, settings);
  }
  if (auto t = engine::background::spawn_auto_tuner(compaction_pools_,
                                                    engine::background::AutoTunerSettings::from_env()))
    compaction_threads_.push_back(std::move(*t));
}

void DbImpl::stop_compaction() {
  if (compaction_pools_) compaction_pools_->shutdown();
  engine::background::join_service_threads(compaction_threads_);
  if (compaction_pools_) compaction_pools_->set_flush_control({});
}

}  // namespace corvane::db

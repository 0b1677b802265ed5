#include "engine/compaction/apply.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compaction/file_commit.h"
#include "engine/sst/table_cache.h"
#include "engine/version/delete_source.h"
#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::compaction {

using sst::FileType;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::compaction::apply");
  return l;
}

std::vector<uint64_t> numbers(const std::vector<FilePtr>& files) {
  std::vector<uint64_t> out;
  for (const auto& f : files) out.push_back(f->file_number);
  return out;
}

std::string removed_map(const std::map<uint64_t, std::vector<FilePtr>>& m) {
  std::vector<std::string> parts;
  for (const auto& [level, files] : m) parts.push_back(fmt::format("L{}: {}", level, numbers(files)));
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

// The first input of the plan that is no longer in its level of `v`.
std::optional<uint64_t> missing_input(const version::Version& v, const CompactionPlan& plan) {
  auto check = [&](const std::vector<FilePtr>& inputs, uint64_t level) -> std::optional<uint64_t> {
    for (const auto& f : inputs) {
      if (level >= version::kNumLevels) return f->file_number;
      const auto& files = v.files(static_cast<int>(level));
      if (std::none_of(files.begin(), files.end(), [&](const FilePtr& g) { return g->file_number == f->file_number; }))
        return f->file_number;
    }
    return std::nullopt;
  };
  if (auto m = check(plan.upper_inputs, plan.upper_level)) return m;
  return check(plan.lower_inputs, plan.lower_level);
}

void apply_marks(version::DeleteSource& ds, const std::vector<NodeRef>& marks, uint8_t bits) {
  for (const auto& [sub, id] : marks) ds.mark(sub ? *sub + 1 : 0, id, bits);
}
}  // namespace

DbStatus apply_compaction_result(const ApplyContext& ctx, const CompactionPlan& plan, const CompactionResult& r) {
  log()->info("[DB] applying compaction result cf={} upper_level={} -> lower_level={} new_files={} {} removed_levels={} "
              "removed={}",
              plan.cf_id, plan.upper_level, plan.lower_level, r.new_files.size(), numbers(r.new_files),
              r.deleted_files.size(), removed_map(r.deleted_files));
  auto& vs = *ctx.vs;
  const uint64_t n = vs.new_file_number();
  const uint64_t last_sequence = vs.last_sequence();
  auto cf = vs.try_column_family(plan.cf_id);
  if (!cf) return DbError::invalid_column_family(fmt::format("CF id {} not found", plan.cf_id));

  auto is_moved = [&](uint64_t number) {
    return std::find(r.moved_files.begin(), r.moved_files.end(), number) != r.moved_files.end();
  };
  std::optional<uint64_t> stale_file;
  auto precheck = [&](const version::Version& v) -> DbStatus {
    if (auto m = missing_input(v, plan)) {
      stale_file = m;
      return DbError::invalid_argument(fmt::format(
          "compaction result for cf {} superseded: input file {} was removed (truncate) while the merge ran",
          plan.cf_id, *m));
    }
    return DbStatus();
  };
  auto discard = [&](DbStatus st) -> DbStatus {
    log()->error("[DB] discarding compaction result cf={}: input file {} left the version while the merge ran "
                 "(truncate/reset raced it) — installing would resurrect deleted data; deleting {} output(s)",
                 plan.cf_id, *stale_file, r.new_files.size());
    for (const auto& f : r.new_files) {
      if (is_moved(f->file_number)) continue;
      std::string path =
          sst::table_file_path_in(ctx.sst_dir, f->file_number, f->file_type == FileType::GraphSst, cf->dir());
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) log()->warn("[DB] could not delete discarded compaction output {}: {}", path, ec.message());
    }
    return st;
  };

  auto edit = build_compaction_edit(r, plan.cf_id, cf->type(), plan.output_level, n + 1, last_sequence);
  if (edit) {
    if (!r.first_purge_marks.empty() || !r.kv_purged_deletes.empty()) {
      uint64_t previous_gen = 0, gen = 0;
      {
        std::lock_guard lk(cf->delete_source_mutex());
        version::DeleteSource copy;
        copy.set_graph_cf(cf->delete_source().graph_cf());
        for (const auto& e : cf->delete_source().entries())
          copy.insert(e.sub == 0 ? std::nullopt : std::optional<uint32_t>(e.sub - 1), e.id);
        // insert() starts entries unmarked: carry the marks over.
        for (const auto& e : cf->delete_source().entries()) copy.mark(e.sub, e.id, e.flags.load());
        apply_marks(copy, r.first_purge_marks, 2);
        apply_marks(copy, r.kv_purged_deletes, 1);
        copy.prune();
        gen = vs.new_file_number();
        std::string path = version::delete_source_path(ctx.sst_dir, gen, cf->dir());
        if (auto st = write_file_atomically(path, copy.encode()); !st.ok()) return st;
        edit->delete_source_gen = gen;
        edit->next_file_number = vs.next_file_number();
        if (auto st = vs.log_and_apply_checked(std::move(*edit), precheck); !st.ok()) {
          std::error_code ec;
          std::filesystem::remove(path, ec);
          if (stale_file) return discard(std::move(st));
          return st;
        }
        apply_marks(cf->delete_source(), r.first_purge_marks, 2);
        apply_marks(cf->delete_source(), r.kv_purged_deletes, 1);
        size_t removed = cf->delete_source().prune();
        if (removed > 0)
          log()->info("[DB] compaction GC cf={} dropped {} both-purged tombstone(s); {} remain", plan.cf_id, removed,
                      cf->delete_source().size());
        previous_gen = cf->delete_source_gen();
        cf->raise_delete_source_gen(gen);
      }
      CORVANE_DB_RETURN_IF_ERROR(vs.sync_manifest());
      if (previous_gen != 0 && previous_gen < gen) {
        std::string old = version::locate_delete_source_file(ctx.sst_dir, previous_gen, cf->dir());
        std::error_code ec;
        if (std::filesystem::remove(old, ec))
          log()->info("[DB] compaction GC cf={}: reclaimed superseded delete source {}", plan.cf_id, old);
        else if (ec && ec != std::errc::no_such_file_or_directory)
          log()->warn("[DB] compaction GC cf={}: failed to reclaim superseded delete source {}: {} — will be "
                      "reconciled by orphan sweep",
                      plan.cf_id, old, ec.message());
      }
    } else {
      if (auto st = vs.log_and_apply_checked(std::move(*edit), precheck); !st.ok()) {
        if (stale_file) return discard(std::move(st));
        return st;
      }
      CORVANE_DB_RETURN_IF_ERROR(vs.sync_manifest());
    }
  } else if (auto st = precheck(*cf->current()); !st.ok()) {
    return discard(std::move(st));
  }

  const auto& cache = cf->table_cache() ? cf->table_cache() : vs.table_cache();
  for (const auto& [level, files] : r.deleted_files)
    for (const auto& f : files) {
      if (is_moved(f->file_number)) {
        log()->debug("[DB] compaction: skipping delete of trivially-moved SST file_number={}", f->file_number);
        continue;
      }
      bool graph = f->file_type == FileType::GraphSst;
      std::string path = sst::table_file_path(ctx.sst_dir, f->file_number, graph, cf->dir());
      log()->debug("[DB] compaction: queuing obsolete file for delayed unlink file_number={} type={}", f->file_number,
                   graph ? "GraphSst" : "Sst");
      if (cache) cache->evict(f->file_number);
      if (ctx.pending_unlink)
        ctx.pending_unlink->enqueue(f, f->file_number, path, graph ? FileKind::GraphSst : FileKind::Sst);
    }
  if (ctx.pending_unlink) {
    if (uint64_t swept = ctx.pending_unlink->sweep(); swept > 0)
      log()->debug("[DB] pending_unlink swept {} obsolete file(s) after compaction commit", swept);
  }
  if (cache)
    for (const auto& f : r.new_files) (void)cache->find_table(*f, cf->dir());
  log()->debug("[DB] compaction result applied for cf={}", plan.cf_id);
  if (ctx.on_written) {
    uint64_t written = 0;
    for (const auto& f : r.new_files)
      if (!is_moved(f->file_number)) written += f->file_size;
    ctx.on_written(written);
  }
  if (ctx.on_applied) ctx.on_applied();
  return DbStatus();
}

}  // namespace corvane::engine::compaction

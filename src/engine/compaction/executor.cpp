#include "engine/compaction/executor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <queue>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compaction/accumulator.h"
#include "engine/compaction/file_commit.h"
#include "engine/compaction/triple_retention.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_cache.h"
#include "engine/sst/value_meta.h"
#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::compaction {

using sst::FileType;
using version::bound_user_key;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::compaction::executor");
  return l;
}

constexpr uint64_t kCompactionReadahead = 2 * 1024 * 1024;

struct HeapItem {
  std::string user_key;
  uint64_t sequence;
  uint8_t type;
  size_t input;
};

// priority_queue keeps the largest on top: "a below b" when a must come out after b.
struct HeapOrder {
  bool operator()(const HeapItem& a, const HeapItem& b) const {
    int c = a.user_key.compare(b.user_key);
    if (c != 0) return c > 0;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.type > b.type;
  }
};

bool starts_with_t(const std::string& name) { return name.size() >= 2 && name[0] == 't' && name[1] == ':'; }

// Whether a level below the output holds a file whose user-key range contains the key.
bool deeper_levels_hold(const version::Version& v, uint64_t output_level, std::string_view key) {
  for (int l = static_cast<int>(output_level) + 1; l < version::kNumLevels; ++l) {
    const auto& files = v.files(l);
    auto it = std::lower_bound(files.begin(), files.end(), key, [](const FilePtr& f, std::string_view k) {
      return bound_user_key(f->largest_key) < k;
    });
    if (it != files.end() && bound_user_key((*it)->smallest_key) <= key) return true;
  }
  return false;
}

std::string user_key_of(std::string_view bound) { return std::string(bound_user_key(bound)); }
}  // namespace

std::optional<NodeRef> graph_row_node(std::string_view key) {
  std::optional<uint32_t> sub;
  if (!key.empty() && static_cast<uint8_t>(key[0]) == 0xFE) {
    if (key.size() < 6) return std::nullopt;
    uint32_t s = 0;
    for (size_t i = 1; i < 5; ++i) s = (s << 8) | static_cast<uint8_t>(key[i]);
    sub = s;
    key.remove_prefix(5);
  }
  if (key.empty()) return std::nullopt;
  uint8_t role = static_cast<uint8_t>(key[0]);
  std::string_view rest = key.substr(1);
  size_t at;
  if (role == 2 || role == 4 || role == 5 || role == 6 || role == 9) {
    if (rest.size() < 8) return std::nullopt;
    at = 0;
  } else if (role == 10) {
    if (rest.size() < 12) return std::nullopt;
    at = 4;
  } else {
    return std::nullopt;
  }
  uint64_t id = 0;
  for (size_t i = 0; i < 8; ++i) id = (id << 8) | static_cast<uint8_t>(rest[at + i]);
  return NodeRef{sub, id};
}

CompactionExecutor::CompactionExecutor(version::CfPtr cf, std::shared_ptr<version::VersionSet> vs,
                                       SnapshotSource snapshots, ExecutorOptions options)
    : cf_(std::move(cf)), vs_(std::move(vs)), snapshots_(std::move(snapshots)), options_(std::move(options)) {}

MergeStats CompactionExecutor::total_stats() const {
  return MergeStats{stat_input_.load(), stat_output_.load(), stat_dropped_.load()};
}

void CompactionExecutor::charge_rate_limit(uint64_t bytes) {
  if (options_.rate_limit_bytes_per_sec == 0) return;
  double wait;
  {
    std::lock_guard lk(rate_mu_);
    rate_debt_seconds_ = static_cast<double>(bytes) / static_cast<double>(options_.rate_limit_bytes_per_sec);
    wait = rate_debt_seconds_;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

DbResult<std::vector<FileMetaData>> CompactionExecutor::build_compaction_outputs(
    const std::vector<FilePtr>& inputs, uint64_t output_level, const std::optional<SubcompactionRange>& range,
    const DeletedNodes* deleted_nodes) {
  log()->debug("[Compaction] building SST files for output_level={} target_file_size={}", output_level,
               options_.target_file_size);
  std::vector<std::string> created;
  std::optional<std::string> tmp;
  size_t index = 0;
  auto r = run_compaction(inputs, output_level, range, deleted_nodes, created, tmp, index);
  if (r.ok()) return r;
  for (const auto& p : created) std::remove(p.c_str());
  if (tmp) std::remove(tmp->c_str());
  return r;
}

DbResult<std::vector<FileMetaData>> CompactionExecutor::run_compaction(
    const std::vector<FilePtr>& inputs, uint64_t output_level, const std::optional<SubcompactionRange>& range,
    const DeletedNodes* deleted_nodes, std::vector<std::string>& created, std::optional<std::string>& tmp_slot,
    size_t range_index) {
  const auto& table_cache = cf_->table_cache() ? cf_->table_cache() : vs_->table_cache();
  // Inputs.
  std::vector<std::unique_ptr<sst::TwoLevelIterator>> iters;
  for (const auto& f : inputs) {
    std::string path =
        sst::table_file_path(options_.sst_dir, f->file_number, f->file_type == FileType::GraphSst, cf_->dir());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return DbError::io(fmt::format("compaction input SST {:06}.sst missing from disk (path={}), likely removed by a "
                                     "concurrent compaction on a stale version snapshot",
                                     f->file_number, path),
                         ENOENT);
    auto t = table_cache->find_table(*f, cf_->dir());
    if (!t.ok()) return std::move(t).error();
    iters.push_back(std::make_unique<sst::TwoLevelIterator>(*t, kCompactionReadahead));
  }
  std::priority_queue<HeapItem, std::vector<HeapItem>, HeapOrder> heap;
  auto push = [&](size_t i) -> DbStatus {
    auto& it = iters[i];
    while (it->valid()) {
      auto p = parse_internal_key(it->key());
      if (!p.ok()) return DbError::corruption(fmt::format("compaction input: {}", std::string(p.status().message())));
      if (range && range->start && p->user_key < std::string_view(*range->start)) {
        it->next();
        continue;
      }
      heap.push(HeapItem{std::string(p->user_key), p->sequence, static_cast<uint8_t>(p->type), i});
      return DbStatus();
    }
    return DbStatus();
  };
  for (size_t i = 0; i < iters.size(); ++i) {
    if (range && range->start)
      iters[i]->seek(sst::seek_key(*range->start));
    else
      iters[i]->seek_to_first();
    CORVANE_DB_RETURN_IF_ERROR(push(i));
  }

  const std::vector<uint64_t> snaps = snapshots_ ? snapshots_() : std::vector<uint64_t>{};
  const uint64_t snapshot_seq = snaps.empty() ? kNoSnapshot : snaps.front();
  const auto current = cf_->current();
  const TableOptions& topts = cf_->type() == version::CfType::System ? options_.system_table : options_.other_table;
  std::optional<TripleRetention> triple;
  if (starts_with_t(cf_->name()) && !(range && (range->start || range->end)))
    if (auto s = TripleRetentionSettings::from_env()) triple.emplace(*s);
  const MergeOperator* merge = options_.fold_merges ? cf_->merge_operator().get() : nullptr;

  std::vector<FileMetaData> new_files;
  std::unique_ptr<sst::TableBuilder> builder;
  std::string final_path;
  uint64_t bytes_in_file = 0;
  uint64_t input_entries = 0, dropped = 0;

  auto open_output = [&]() -> DbStatus {
    if (builder) return DbStatus();
    uint64_t number = vs_->new_file_number();
    final_path = sst::table_file_path_in(options_.sst_dir, number, false, cf_->dir());
    std::string tmp = final_path + ".tmp";
    auto w = open_writable_file(tmp, sst::kTableWriteBuffer);
    if (!w.ok()) return DbError::io(fmt::format("create {}: {}", tmp, std::string(w.status().message())));
    created.push_back(final_path);
    tmp_slot = tmp;
    std::unique_ptr<sst::FilterBlockBuilder> filter;
    if (topts.filter_policy) filter = std::make_unique<sst::FilterBlockBuilder>(topts.filter_policy);
    builder = std::make_unique<sst::TableBuilder>(number, std::move(*w), topts.block_size, topts.restart_interval,
                                                  std::move(filter), topts.compression);
    bytes_in_file = 0;
    return DbStatus();
  };
  auto finish_output = [&]() -> DbStatus {
    auto b = std::move(builder);
    auto fin = std::move(*b).finish();
    if (!fin.ok()) return std::move(fin).error();
    auto [meta, writer] = std::move(fin).value();
    std::string tmp = *tmp_slot;
    if (auto st = commit_file(*writer, tmp, final_path); !st.ok()) {
      std::remove(tmp.c_str());
      return st;
    }
    tmp_slot.reset();
    charge_rate_limit(meta.file_size);
    new_files.push_back(std::move(meta));
    bytes_in_file = 0;
    return DbStatus();
  };

  std::string cur_key;
  bool have_key = false, skip = false, base_level = false;
  std::optional<CompactionAccumulator> acc;
  auto flush_acc = [&]() -> DbStatus {
    if (!acc || acc->empty()) return DbStatus();
    CORVANE_DB_RETURN_IF_ERROR(open_output());
    // Sequences stay as written: a key's sequence is visible to callers (reads that return it,
    // conditional writes that compare it), so a compaction must not rewrite it to 0.
    auto n = acc->flush(merge, *builder, /*zero_seq=*/false, base_level);
    if (!n.ok()) return std::move(n).error();
    bytes_in_file += *n;
    return DbStatus();
  };

  while (!heap.empty()) {
    HeapItem top = heap.top();
    heap.pop();
    ++input_entries;
    if (range && range->end && top.user_key >= std::string_view(*range->end)) break;
    auto& it = iters[top.input];
    const ValueType type = static_cast<ValueType>(top.type);
    bool same = have_key && top.user_key == std::string_view(cur_key);
    if (same && skip) {
      ++dropped;
      log()->debug("[Compaction] drop key (skip_user_key): user_key={} seq={} type={}", printable_key(cur_key),
                   top.sequence, value_type_name(type));
    } else {
      if (!same) {
        CORVANE_DB_RETURN_IF_ERROR(flush_acc());
        if (builder && bytes_in_file > 0 && options_.target_file_size <= bytes_in_file)
          CORVANE_DB_RETURN_IF_ERROR(finish_output());
        cur_key.assign(top.user_key);
        have_key = true;
        skip = false;
        base_level = output_level >= 6 || !deeper_levels_hold(*current, output_level, cur_key);
        acc.emplace(cur_key, snaps);
        // Rows the compaction removes: gone at the base level, covered by a deletion above it so
        // that older versions below cannot come back.
        bool remove = false;
        if (deleted_nodes && !deleted_nodes->empty()) {
          if (auto node = graph_row_node(cur_key); node && deleted_nodes->count(*node)) {
            log()->debug("[Compaction] drop graph KV row for deleted node: cf={} node_id={} user_key={} seq={} type={}",
                         cf_->id(), node->second, printable_key(cur_key), top.sequence, value_type_name(type));
            remove = true;
          }
        }
        if (!remove && triple) {
          std::optional<std::string_view> v;
          if (type == ValueType::Put || type == ValueType::PutWithTTL) v = it->value();
          if (triple->should_drop(cur_key, v)) {
            log()->debug("[Compaction] drop stale triple version: cf={} user_key={} seq={} type={}", cf_->id(),
                         printable_key(cur_key), top.sequence, value_type_name(type));
            remove = true;
          }
        }
        if (remove) {
          ++dropped;
          acc->absorb(top.sequence, ValueType::Delete, {}, base_level);
          skip = true;
        }
      }
      if (!skip) {
        if (acc->absorb(top.sequence, type, it->value(), base_level)) {
          ++dropped;
          log()->debug(
              "[Compaction] drop key (absorb stop): user_key={} seq={} type={} base_level={} stop_seq={} "
              "seen_delete={}",
              printable_key(cur_key), top.sequence, value_type_name(type), base_level, acc->stop_seq(),
              type == ValueType::Delete);
        }
        if (acc->done()) skip = true;
      }
    }
    it->next();
    CORVANE_DB_RETURN_IF_ERROR(push(top.input));
  }
  CORVANE_DB_RETURN_IF_ERROR(flush_acc());
  if (builder) {
    if (bytes_in_file > 0) {
      CORVANE_DB_RETURN_IF_ERROR(finish_output());
    } else {
      builder.reset();
      if (tmp_slot) std::remove(tmp_slot->c_str());
      tmp_slot.reset();
      created.pop_back();
    }
  }
  uint64_t output_keys = 0;
  for (const auto& f : new_files) output_keys += f.num_entries;
  stat_input_ += input_entries;
  stat_output_ += output_keys;
  stat_dropped_ += dropped;
  log()->info("[Compaction] merge stats: input_entries={} output_keys={} dropped={} snapshot_seq={}", input_entries,
              output_keys, dropped, snapshot_seq);
  if (fail_range_ && *fail_range_ == range_index)
    return DbError::io(fmt::format("injected failure in compaction sub-range {}", range_index));
  return new_files;
}

std::vector<SubcompactionRange> CompactionExecutor::plan_subranges(const CompactionPlan& plan) const {
  std::vector<SubcompactionRange> single{SubcompactionRange{}};
  uint64_t input_size = 0;
  for (const auto& f : plan.upper_inputs) input_size += f->file_size;
  for (const auto& f : plan.lower_inputs) input_size += f->file_size;
  const uint64_t m = options_.max_subcompactions;
  if (m <= 1 || starts_with_t(cf_->name()) || input_size <= options_.target_file_size ||
      (plan.upper_inputs.size() <= 1 && plan.lower_inputs.size() <= 1))
    return single;
  std::vector<std::string> cands;
  for (const auto& f : plan.lower_inputs) {
    cands.push_back(user_key_of(f->smallest_key));
    cands.push_back(user_key_of(f->largest_key));
  }
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  if (cands.size() < 2 && !plan.upper_inputs.empty()) {
    for (const auto& f : plan.upper_inputs) {
      cands.push_back(user_key_of(f->smallest_key));
      cands.push_back(user_key_of(f->largest_key));
    }
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  }
  if (cands.size() < 2) return single;
  const uint64_t n = cands.size();
  const uint64_t step = std::max<uint64_t>(n / m, 1);
  const uint64_t count = n <= step ? 0 : (n - step + step - 1) / step;
  std::vector<std::string> bounds;
  for (uint64_t i = 1; i <= count && bounds.size() < m - 1; ++i)
    if (i * step < n) bounds.push_back(cands[i * step]);
  if (bounds.empty()) return single;
  std::vector<SubcompactionRange> out;
  std::optional<std::string> prev;
  for (const auto& b : bounds) {
    out.push_back(SubcompactionRange{prev, b});
    prev = b;
  }
  out.push_back(SubcompactionRange{prev, std::nullopt});
  return out;
}

DbResult<CompactionResult> CompactionExecutor::execute(const CompactionPlan& plan) {
  log()->info("[Compaction] executing level compaction cf={} L{}->L{} upper_files={} lower_files={} subcompactions={}",
              plan.cf_id, plan.upper_level, plan.lower_level, plan.upper_inputs.size(), plan.lower_inputs.size(),
              options_.max_subcompactions);
  CompactionResult result;
  if (plan.upper_inputs.size() == 1 && plan.lower_inputs.empty()) {
    const FilePtr& f = plan.upper_inputs[0];
    log()->info("[Compaction] trivial move: file_number={} L{}->L{} (no I/O)", f->file_number, plan.upper_level,
                plan.output_level);
    result.new_files = {f};
    result.moved_files = {f->file_number};
    result.deleted_files[plan.upper_level] = {f};
    log()->info("[Compaction] trivial move complete cf={}", plan.cf_id);
    return result;
  }
  // One copy of the delete source per job: the rows the runs drop and the entries reported as
  // purged come from the same list.
  std::optional<DeletedNodes> deleted;
  std::vector<NodeRef> deleted_list;
  if (cf_->type() == version::CfType::Graph) {
    std::lock_guard lk(cf_->delete_source_mutex());
    for (const auto& e : cf_->delete_source().entries()) {
      NodeRef r{e.sub == 0 ? std::nullopt : std::optional<uint32_t>(e.sub - 1), e.id};
      deleted_list.push_back(r);
    }
    if (!deleted_list.empty()) deleted.emplace(deleted_list.begin(), deleted_list.end());
  }
  const DeletedNodes* dn = deleted ? &*deleted : nullptr;

  std::vector<FilePtr> inputs = plan.upper_inputs;
  inputs.insert(inputs.end(), plan.lower_inputs.begin(), plan.lower_inputs.end());
  std::vector<SubcompactionRange> ranges = plan_subranges(plan);
  std::vector<FileMetaData> files;
  if (ranges.size() == 1) {
    std::vector<std::string> created;
    std::optional<std::string> tmp;
    auto r = run_compaction(inputs, plan.output_level, std::nullopt, dn, created, tmp, 0);
    if (!r.ok()) {
      for (const auto& p : created) std::remove(p.c_str());
      if (tmp) std::remove(tmp->c_str());
      return std::move(r).error();
    }
    files = std::move(r).value();
  } else {
    log()->info("[Compaction] subcompaction: splitting into {} sub-ranges (boundaries: {})", ranges.size(),
                ranges.size() - 1);
    std::vector<std::optional<DbResult<std::vector<FileMetaData>>>> results(ranges.size());
    {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < ranges.size(); ++i)
        threads.emplace_back([&, i] {
          std::vector<std::string> created;
          std::optional<std::string> tmp;
          auto r = run_compaction(inputs, plan.output_level, ranges[i], dn, created, tmp, i);
          if (!r.ok()) {
            for (const auto& p : created) std::remove(p.c_str());
            if (tmp) std::remove(tmp->c_str());
          }
          results[i].emplace(std::move(r));
        });
      for (auto& t : threads) t.join();
    }
    std::optional<DbError> first_error;
    for (auto& r : results)
      if (!r->ok() && !first_error) first_error.emplace(std::move(*r).error());
    if (first_error) {
      for (auto& r : results)
        if (r->ok())
          for (const auto& f : r->value())
            std::remove(sst::table_file_path_in(options_.sst_dir, f.file_number, false, cf_->dir()).c_str());
      return std::move(*first_error);
    }
    for (auto& r : results)
      for (auto& f : r->value()) files.push_back(std::move(f));
  }
  log()->info("[Compaction] generated {} new SST file(s) at output_level={}", files.size(), plan.output_level);
  for (auto& f : files) result.new_files.push_back(std::make_shared<const FileMetaData>(std::move(f)));

  if (cf_->type() == version::CfType::Graph && !deleted_list.empty()) {
    std::unordered_set<uint64_t> kv_inputs;
    for (const auto& f : inputs)
      if (f->file_type == FileType::Sst) kv_inputs.insert(f->file_number);
    bool all_covered = !kv_inputs.empty();
    bool any = false;
    if (all_covered) {
      auto v = cf_->current();
      for (const auto& level : v->levels())
        for (const auto& f : level)
          if (f->file_type == FileType::Sst) {
            any = true;
            if (!kv_inputs.count(f->file_number)) all_covered = false;
          }
    }
    if (all_covered && any) result.kv_purged_deletes = deleted_list;
  }
  if (plan.upper_level == plan.lower_level) {
    auto& v = result.deleted_files[plan.upper_level];
    v = plan.upper_inputs;
    v.insert(v.end(), plan.lower_inputs.begin(), plan.lower_inputs.end());
  } else {
    result.deleted_files[plan.upper_level] = plan.upper_inputs;
    if (!plan.lower_inputs.empty()) result.deleted_files[plan.lower_level] = plan.lower_inputs;
  }
  size_t removed = 0;
  for (const auto& [l, v] : result.deleted_files) removed += v.size();
  log()->info("[Compaction] compaction complete cf={} new={} removed={}", plan.cf_id, result.new_files.size(), removed);
  return result;
}

std::optional<version::VersionEdit> build_compaction_edit(const CompactionResult& result, uint32_t cf_id,
                                                          version::CfType cf_type, uint64_t output_level,
                                                          uint64_t next_file_number, uint64_t last_sequence) {
  if (result.new_files.empty() && result.deleted_files.empty()) return std::nullopt;
  version::VersionEdit e;
  e.cf_id = cf_id;
  e.cf_type = cf_type;
  for (const auto& [level, files] : result.deleted_files)
    for (const auto& f : files) e.del_files.emplace_back(static_cast<uint8_t>(level), f->file_number);
  for (const auto& f : result.new_files) {
    FileMetaData copy = *f;
    copy.being_compacted = std::make_shared<std::atomic<bool>>(false);
    e.add_files.emplace_back(static_cast<uint8_t>(output_level), std::move(copy));
  }
  e.next_file_number = next_file_number;
  e.last_sequence = last_sequence;
  return e;
}

std::vector<FilePtr> overlapping_files(const std::array<std::vector<FilePtr>, version::kNumLevels>& levels, int level,
                                       std::string_view begin, std::string_view end) {
  std::vector<FilePtr> out;
  if (level < 0 || level >= version::kNumLevels) return out;
  // User keys, both ends inclusive: two versions of one user key are never split across the
  // inputs and the files left behind.
  const std::string_view lo = bound_user_key(begin), hi = bound_user_key(end);
  for (const auto& f : levels[static_cast<size_t>(level)]) {
    if (bound_user_key(f->smallest_key) > hi) {
      if (level == 0) continue;
      break;
    }
    if (bound_user_key(f->largest_key) < lo) continue;
    out.push_back(f);
  }
  return out;
}

}  // namespace corvane::engine::compaction

#include "engine/compaction/strategy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::compaction {

using sst::FileType;
using version::bound_user_key;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::compaction::strategy");
  return l;
}

bool is_busy(const FilePtr& f, const BusySet& busy) {
  return busy.count(f->file_number) != 0 || f->being_compacted->load(std::memory_order_acquire);
}

bool eligible(const FilePtr& f, const BusySet& busy) {
  return f->file_type == FileType::Sst && busy.count(f->file_number) == 0;
}

struct UserRange {
  std::string_view lo, hi;
};

UserRange range_of(const std::vector<FilePtr>& files) {
  UserRange r{bound_user_key(files[0]->smallest_key), bound_user_key(files[0]->largest_key)};
  for (const auto& f : files) {
    r.lo = std::min(r.lo, bound_user_key(f->smallest_key));
    r.hi = std::max(r.hi, bound_user_key(f->largest_key));
  }
  return r;
}

bool meets(const FilePtr& f, const UserRange& r) {
  return bound_user_key(f->smallest_key) <= r.hi && bound_user_key(f->largest_key) >= r.lo;
}

bool contains(const std::vector<FilePtr>& v, const FilePtr& f) {
  return std::any_of(v.begin(), v.end(), [&](const FilePtr& g) { return g->file_number == f->file_number; });
}

uint64_t to_u64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}
}  // namespace

bool file_overlaps_range(const sst::FileMetaData& f, const std::optional<std::string>& begin,
                         const std::optional<std::string>& end) {
  if (begin && bound_user_key(f.largest_key) < std::string_view(*begin)) return false;
  if (!end) return true;
  return bound_user_key(f.smallest_key) < std::string_view(*end);
}

std::vector<uint64_t> dynamic_level_targets(const LeveledCompactionConfig& config, const Levels& levels) {
  size_t n = config.level_targets.size();
  if (n == 0) return {};
  uint64_t base = config.level_targets[0];
  double m = config.level_multiplier > 1.0 ? config.level_multiplier : 10.0;
  std::vector<uint64_t> actual(n, 0);
  for (size_t i = 0; i < n && i < 6; ++i)
    for (const auto& f : levels[i + 1]) actual[i] += f->file_size;
  std::optional<size_t> deepest;
  for (size_t i = 0; i < n; ++i)
    if (actual[i] != 0) deepest = i;
  if (!deepest) return config.level_targets;
  std::vector<uint64_t> out(n, 0);
  out[*deepest] = std::max(actual[*deepest], base);
  for (size_t j = *deepest; j-- > 0;) out[j] = std::max(to_u64(static_cast<double>(out[j + 1]) / m), base);
  return out;
}

std::optional<CompactionPlan> build_plan(const Version& v, const BusySet& busy, uint32_t cf_id, int upper_level,
                                         std::vector<FilePtr> inputs) {
  if (inputs.empty()) return std::nullopt;
  int lower = upper_level + 1;
  if (lower >= version::kNumLevels) return std::nullopt;
  if (upper_level == 0) {
    // Level-0 files overlap each other: moving some of them below while an overlapping one stays
    // would put older data above newer. Take in every overlapping file, transitively.
    bool grew = true;
    while (grew) {
      grew = false;
      UserRange r = range_of(inputs);
      for (const auto& f : v.files(0)) {
        if (f->file_type != FileType::Sst || contains(inputs, f) || !meets(f, r)) continue;
        inputs.push_back(f);
        grew = true;
      }
    }
    for (const auto& f : inputs)
      if (is_busy(f, busy)) return std::nullopt;
    // Keep the version's level-0 order.
    std::vector<FilePtr> ordered;
    for (const auto& f : v.files(0))
      if (contains(inputs, f)) ordered.push_back(f);
    inputs = std::move(ordered);
  }
  UserRange r = range_of(inputs);
  std::vector<FilePtr> lower_inputs;
  for (const auto& f : v.files(lower))
    if (f->file_type == FileType::Sst && meets(f, r)) lower_inputs.push_back(f);
  if (upper_level >= 1 && lower_inputs.size() > 8) {
    std::string_view k = bound_user_key(lower_inputs[7]->largest_key);
    std::vector<FilePtr> narrowed;
    for (const auto& f : inputs)
      if (bound_user_key(f->largest_key) <= k) narrowed.push_back(f);
    if (!narrowed.empty()) {
      log()->info("[Compaction] capping L{} files from {} to {} to limit memory", lower, lower_inputs.size(), 8);
      lower_inputs.resize(8);
      inputs = std::move(narrowed);
    }
  }
  for (const auto& f : lower_inputs)
    if (is_busy(f, busy)) return std::nullopt;
  CompactionPlan p;
  p.upper_inputs = std::move(inputs);
  p.upper_level = static_cast<uint64_t>(upper_level);
  p.lower_inputs = std::move(lower_inputs);
  p.lower_level = static_cast<uint64_t>(lower);
  p.output_level = static_cast<uint64_t>(lower);
  p.cf_id = cf_id;
  return p;
}

std::optional<std::pair<int, std::vector<FilePtr>>> LeveledCompactionStrategy::pick_level_by_score(
    const Levels& levels, const BusySet& busy, const std::optional<std::string>& begin,
    const std::optional<std::string>& end) const {
  std::vector<uint64_t> targets =
      config_.dynamic_level_targets ? dynamic_level_targets(config_, levels) : config_.level_targets;
  std::optional<std::pair<int, std::vector<FilePtr>>> best;
  double best_score = 0;
  for (int l = 0; l < version::kNumLevels; ++l) {
    std::vector<FilePtr> cands;
    for (const auto& f : levels[static_cast<size_t>(l)])
      if (eligible(f, busy) && file_overlaps_range(*f, begin, end)) cands.push_back(f);
    if (cands.empty()) continue;
    double score;
    if (l == 0) {
      if (static_cast<uint32_t>(cands.size()) < config_.level0_trigger) continue;
      score = config_.level0_trigger == 0 ? std::numeric_limits<double>::infinity()
                                          : static_cast<double>(cands.size()) / config_.level0_trigger;
    } else {
      // The last level has no level below it: a score there could only pick nothing, and as the
      // top score it would keep every other level of the column family from compacting.
      if (l == version::kNumLevels - 1) continue;
      if (static_cast<size_t>(l - 1) >= targets.size()) continue;
      uint64_t s = 0;
      for (const auto& f : cands) s += f->file_size;
      uint64_t t = targets[static_cast<size_t>(l - 1)];
      if (s <= t) continue;
      score = static_cast<double>(s) / static_cast<double>(t);
    }
    if (!best || score > best_score) {
      best = std::make_pair(l, std::move(cands));
      best_score = score;
    }
  }
  return best;
}

std::optional<CompactionPlan> LeveledCompactionStrategy::pick(const Version& v, const BusySet& busy, uint32_t cf_id,
                                                              const std::optional<std::string>& begin,
                                                              const std::optional<std::string>& end) const {
  const Levels& levels = v.levels();
  if (auto scored = pick_level_by_score(levels, busy, begin, end)) {
    auto [level, cands] = std::move(*scored);
    if (level == 0) return build_plan(v, busy, cf_id, 0, std::move(cands));
    {
      // Largest first; equal sizes keep their level order.
      std::vector<std::pair<size_t, FilePtr>> order;
      for (size_t i = 0; i < cands.size(); ++i) order.emplace_back(i, cands[i]);
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second->file_size != b.second->file_size) return a.second->file_size > b.second->file_size;
        return a.first < b.first;
      });
      for (size_t i = 0; i < order.size(); ++i) cands[i] = order[i].second;
    }
    std::unordered_set<uint64_t> tried;
    for (const auto& c : cands) {
      if (tried.count(c->file_number)) continue;
      std::vector<FilePtr> group{c};
      tried.insert(c->file_number);
      bool added = true;
      while (added) {
        added = false;
        UserRange r = range_of(group);
        for (const auto& f : levels[static_cast<size_t>(level)]) {
          if (contains(group, f) || f->being_compacted->load() || !meets(f, r)) continue;
          group.push_back(f);
          tried.insert(f->file_number);
          added = true;
        }
      }
      for (const auto& f : group)
        if (is_busy(f, busy) || f->file_type != FileType::Sst) group.clear();
      if (group.empty()) continue;
      if (auto p = build_plan(v, busy, cf_id, level, std::move(group))) return p;
    }
    return std::nullopt;
  }
  if (config_.small_family_total_bytes != 0 && config_.small_family_file_count != 0) {
    uint64_t count = 0, total = 0;
    std::optional<int> first_level;
    bool abandoned = false;
    for (int l = 0; l < version::kNumLevels && !abandoned; ++l)
      for (const auto& f : levels[static_cast<size_t>(l)]) {
        if (f->file_type == FileType::GraphSst) continue;
        if (is_busy(f, busy)) {
          abandoned = true;
          break;
        }
        ++count;
        total += f->file_size;
        if (!first_level) first_level = l;
      }
    if (!abandoned && first_level && count >= config_.small_family_file_count &&
        total <= config_.small_family_total_bytes && *first_level < 6) {
      std::vector<FilePtr> inputs;
      for (const auto& f : levels[static_cast<size_t>(*first_level)])
        if (f->file_type == FileType::Sst) inputs.push_back(f);
      return build_plan(v, busy, cf_id, *first_level, std::move(inputs));
    }
  }
  uint64_t t = config_.small_file_bytes;
  if (t == 0) return std::nullopt;
  auto small = [&](const FilePtr& f) { return f->file_type == FileType::Sst && f->file_size <= t && !is_busy(f, busy); };
  for (int l = 0; l < version::kNumLevels; ++l) {
    const auto& files = levels[static_cast<size_t>(l)];
    if (files.empty()) continue;
    size_t n = static_cast<size_t>(std::count_if(files.begin(), files.end(), small));
    if (l == 0 && n >= 2) {
      std::vector<FilePtr> inputs;
      for (const auto& f : files) {
        if (f->file_type != FileType::Sst) continue;
        if (is_busy(f, busy)) return std::nullopt;
        inputs.push_back(f);
      }
      return build_plan(v, busy, cf_id, 0, std::move(inputs));
    }
    if (l >= 1 && l <= 5 && n >= 1) {
      std::vector<FilePtr> inputs;
      for (const auto& f : files)
        if (small(f)) inputs.push_back(f);
      return build_plan(v, busy, cf_id, l, std::move(inputs));
    }
    if (l == 6 && n >= 2) {
      std::vector<FilePtr> run;
      for (const auto& f : files) {
        if (f->file_type == FileType::GraphSst) continue;
        if (small(f)) {
          run.push_back(f);
          continue;
        }
        if (run.size() >= 2) break;
        run.clear();
      }
      if (run.size() < 2) return std::nullopt;
      CompactionPlan p;
      p.upper_inputs = std::move(run);
      p.upper_level = p.lower_level = p.output_level = 6;
      p.cf_id = cf_id;
      return p;
    }
  }
  return std::nullopt;
}

std::optional<CompactionPlan> CompactionStrategy::pick_compaction(version::VersionSet& vs, uint32_t cf_id,
                                                                  const std::optional<std::string>& begin,
                                                                  const std::optional<std::string>& end) const {
  auto cf = vs.try_column_family(cf_id);
  if (!cf) return std::nullopt;
  auto v = cf->current();
  if (!v) return std::nullopt;
  BusySet busy = vs.files_being_compacted(cf_id);
  return pick(*v, busy, cf_id, begin, end);
}

}  // namespace corvane::engine::compaction

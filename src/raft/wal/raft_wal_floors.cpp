// Floors, per-shard queries, cleanup passes, segment collection and the tail rewrite.
#include <algorithm>
#include <chrono>

#include "fmt/format.h"
#include "raft/wal/raft_wal.h"
#include "util/env.h"

namespace corvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using engine::DbStatus;

namespace {

// Time of the last "GC blocked" report, shared by every log of the process.
std::atomic<int64_t> g_last_gc_report_ms{0};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// "[\"a\", \"b\"]" of the first `limit` texts.
std::string bracket_list(const std::vector<std::string>& items, size_t limit) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += quote(items[i]);
  }
  out += "]";
  return out;
}

uint64_t get_or(const std::unordered_map<uint64_t, uint64_t>& m, uint64_t k, uint64_t def = 0) {
  auto it = m.find(k);
  return it == m.end() ? def : it->second;
}

uint64_t cached_env(const char* name, uint64_t def) {
  auto text = util::env_text(name);
  if (!text) return def;
  auto v = util::parse_u64(*text);
  return (!v || *v == 0) ? def : *v;
}

}  // namespace

uint64_t RaftWal::max_pinned_segments() {
  static const uint64_t v = cached_env("CORVANE_RAFT_MAX_PINNED_WAL_SEGMENTS", 2);
  return v;
}

uint64_t RaftWal::rewrite_max_bytes() {
  static const uint64_t v = cached_env("CORVANE_WAL_REWRITE_MAX_BYTES", 65536);
  return v;
}

// ---- bookkeeping -------------------------------------------------------------------------------

void RaftWal::note_appended(uint64_t shard_id, uint64_t first, uint64_t last, uint64_t last_term) {
  std::lock_guard llock(seglist_mu_);
  std::lock_guard slock(state_mu_);
  uint64_t f = get_or(active_.maps.max_index, shard_id);
  for (const auto& s : sealed_) f = std::max(f, get_or(s.maps.max_index, shard_id));
  if (f < first) {
    uint64_t& mi = active_.maps.max_index[shard_id];
    if (last >= mi) {
      mi = last;
      active_.maps.max_term[shard_id] = last_term;
    }
    return;
  }
  // The entries overwrite a suffix already in the log.
  for (auto& s : sealed_) {
    auto it = s.maps.max_index.find(shard_id);
    if (it != s.maps.max_index.end() && it->second >= first) {
      it->second = first == 0 ? 0 : first - 1;
      s.maps.max_term.erase(shard_id);
    }
  }
  active_.maps.max_index[shard_id] = last;
  active_.maps.max_term[shard_id] = last_term;
}

uint64_t RaftWal::active_segment_number() const {
  std::lock_guard slock(state_mu_);
  return active_.number;
}

uint64_t RaftWal::active_bytes() const {
  std::lock_guard slock(state_mu_);
  return active_.bytes;
}

std::optional<HardState> RaftWal::hard_state_of(uint64_t shard_id) const {
  std::lock_guard lock(hs_mu_);
  auto it = hard_states_.find(shard_id);
  if (it == hard_states_.end()) return std::nullopt;
  return it->second;
}

std::pair<uint64_t, uint64_t> RaftWal::segment_stats() const {
  uint64_t count = 0, bytes = 0;
  {
    std::lock_guard llock(seglist_mu_);
    count = sealed_.size();
    for (const auto& s : sealed_) bytes += s.bytes;
  }
  std::lock_guard slock(state_mu_);
  return {count + 1, bytes + active_.bytes};
}

uint64_t RaftWal::segment_count() const {
  std::lock_guard llock(seglist_mu_);
  return sealed_.size() + 1;
}

void RaftWal::raise_marker(uint64_t shard_id, uint64_t index) {
  auto raise = [index](std::atomic<uint64_t>& cell) {
    uint64_t cur = cell.load();
    while (cur < index && !cell.compare_exchange_weak(cur, index)) {
    }
  };
  {
    std::shared_lock lock(marker_mu_);
    auto it = markers_.find(shard_id);
    if (it != markers_.end()) {
      raise(*it->second);
      return;
    }
  }
  std::unique_lock lock(marker_mu_);
  auto& cell = markers_[shard_id];
  if (!cell) cell = std::make_shared<std::atomic<uint64_t>>(0);
  raise(*cell);
}

uint64_t RaftWal::marker_of(uint64_t shard_id) const {
  std::shared_lock lock(marker_mu_);
  auto it = markers_.find(shard_id);
  return it == markers_.end() ? 0 : it->second->load();
}

uint64_t RaftWal::floor_of(uint64_t shard_id) const { return floors_->floor_index(shard_id); }

FloorMap RaftWal::floors_snapshot() const { return floors_->snapshot(); }

std::unordered_map<uint64_t, uint64_t> RaftWal::marker_snapshot() const {
  std::shared_lock lock(marker_mu_);
  std::unordered_map<uint64_t, uint64_t> out;
  out.reserve(markers_.size());
  for (const auto& [shard, cell] : markers_) out.emplace(shard, cell->load());
  return out;
}

std::set<uint64_t> RaftWal::shards_with_entries() const {
  std::set<uint64_t> out;
  {
    std::lock_guard llock(seglist_mu_);
    for (const auto& s : sealed_) {
      for (const auto& [shard, idx] : s.maps.max_index) out.insert(shard);
    }
  }
  std::lock_guard slock(state_mu_);
  for (const auto& [shard, idx] : active_.maps.max_index) out.insert(shard);
  return out;
}

std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> RaftWal::wal_max_by_shard() const {
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> out;
  auto visit = [&out](const SegmentMaps& m) {
    for (const auto& [shard, idx] : m.max_index) {
      auto& cur = out[shard];
      if (idx >= cur.first) cur = {idx, get_or(m.max_term, shard)};
    }
  };
  {
    std::lock_guard llock(seglist_mu_);
    for (const auto& s : sealed_) visit(s.maps);
  }
  std::lock_guard slock(state_mu_);
  visit(active_.maps);
  return out;
}

std::pair<uint64_t, uint64_t> RaftWal::last_index_term(uint64_t shard_id) const {
  uint64_t index = 0, term = 0;
  auto visit = [&](const SegmentMaps& m) {
    auto it = m.max_index.find(shard_id);
    if (it != m.max_index.end() && it->second >= index) {
      index = it->second;
      term = get_or(m.max_term, shard_id);
    }
  };
  {
    std::lock_guard llock(seglist_mu_);
    for (const auto& s : sealed_) visit(s.maps);
  }
  {
    std::lock_guard slock(state_mu_);
    visit(active_.maps);
  }
  if (index != 0 && term == 0) {
    if (auto hs = hard_state_of(shard_id)) term = hs->term;
  }
  return {index, term};
}

bool RaftWal::pins_sealed_segment(uint64_t shard_id) const {
  const uint64_t m = get_or(marker_snapshot(), shard_id);
  std::lock_guard llock(seglist_mu_);
  for (const auto& s : sealed_) {
    if (get_or(s.maps.max_index, shard_id) > m) return true;
  }
  return false;
}

bool RaftWal::pins_beyond_limit(uint64_t shard_id, uint64_t max_pinned) const {
  {
    std::lock_guard llock(seglist_mu_);
    if (sealed_.size() <= max_pinned) return false;
  }
  return pins_sealed_segment(shard_id);
}

// ---- truncation ----------------------------------------------------------------------------------

DbStatus RaftWal::persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term) {
  auto seq = append_record(encode_truncate_record(shard_id, index, term));
  if (!seq.ok()) return std::move(seq).error();
  {
    std::lock_guard slock(state_mu_);
    auto it = active_.maps.truncate_floor.find(shard_id);
    if (it == active_.maps.truncate_floor.end() || index >= it->second) {
      active_.maps.truncate_floor[shard_id] = index;
      active_.maps.truncate_term[shard_id] = term;
    }
  }
  submit();
  CORVANE_DB_RETURN_IF_ERROR(wait_durable(*seq));
  auto written = floors_->record_floor(shard_id, index, term);
  if (!written.ok()) {
    wal_log()->warn("[raft-wal] floor manifest write failed for shard {} (floor {}): {}", shard_id, index,
                    written.error().to_string());
  }
  raise_marker(shard_id, index);
  gc_segments();
  return DbStatus();
}

DbStatus RaftWal::rewrite_tail(uint64_t shard_id, uint64_t marker, uint64_t marker_term,
                               std::span<const LogEntry> entries, const HardState& hs, uint64_t commit_index) {
  if (entries.empty()) return DbStatus();
  if (entries.front().index != marker + 1) {
    return DbError::invalid_argument(
        fmt::format("rewrite_tail: tail starts at {} but marker is {}", entries.front().index, marker));
  }
  const uint64_t a = active_segment_number();
  CORVANE_DB_RETURN_IF_ERROR(persist_hard_state(shard_id, hs));
  auto seq = append_entries(shard_id, entries);
  if (!seq.ok()) return std::move(seq).error();
  submit();
  CORVANE_DB_RETURN_IF_ERROR(wait_durable(*seq));
  maybe_rotate();
  CORVANE_DB_RETURN_IF_ERROR(persist_commit_index(shard_id, commit_index));
  {
    std::lock_guard llock(seglist_mu_);
    for (auto& s : sealed_) {
      if (s.number < a) {
        s.maps.max_index.erase(shard_id);
        s.maps.max_term.erase(shard_id);
      }
    }
  }
  if (marker == 0) {
    gc_segments();
    return DbStatus();
  }
  return persist_truncate(shard_id, marker, marker_term);
}

// ---- cleanup passes ------------------------------------------------------------------------------

size_t RaftWal::cleanup_idle_shards(const std::unordered_map<uint64_t, uint64_t>& durable, uint64_t threshold,
                                    bool dry_run) {
  auto maxes = wal_max_by_shard();
  auto markers = marker_snapshot();
  struct Candidate {
    uint64_t shard, durable, wal_max, term;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(idle_mu_);
    std::unordered_map<uint64_t, uint64_t> next;
    for (const auto& [shard, mt] : maxes) {
      auto d = durable.find(shard);
      if (d == durable.end() || d->second < mt.first || get_or(markers, shard) >= mt.first) continue;
      uint64_t count = get_or(idle_counters_, shard) + 1;
      if (count > threshold) {
        candidates.push_back({shard, d->second, mt.first, mt.second});
        if (dry_run) next[shard] = count;
      } else {
        next[shard] = count;
      }
    }
    idle_counters_ = std::move(next);
  }
  if (candidates.empty()) return 0;
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.shard < b.shard; });
  std::vector<std::string> texts;
  for (const auto& c : candidates) {
    texts.push_back(fmt::format("shard{}(durable={}, wal_max={}, term={})", c.shard, c.durable, c.wal_max, c.term));
  }
  wal_log()->warn("[raft-wal] idle-shard cleanup{}: {} live shard(s) stuck >{} tick(s) below WAL max → {}",
                  dry_run ? " (DRY RUN, no changes)" : "", candidates.size(), threshold, bracket_list(texts, 50));
  if (dry_run) return candidates.size();
  for (const auto& c : candidates) {
    uint64_t term = c.term;
    if (term == 0) {
      if (auto hs = hard_state_of(c.shard)) term = hs->term;
    }
    if (DbStatus st = persist_truncate(c.shard, c.wal_max, term); !st.ok()) {
      wal_log()->error("[raft-wal] idle-shard cleanup: persist_truncate(shard {}, {}) failed: {}", c.shard, c.wal_max,
                       st.error().to_string());
    }
  }
  wal_log()->warn("[raft-wal] idle-shard cleanup: released {} shard(s); pinned segments now GC-able",
                  candidates.size());
  return candidates.size();
}

size_t RaftWal::cleanup_stale_suffix(const std::unordered_map<uint64_t, uint64_t>& last_index,
                                     const std::unordered_map<uint64_t, uint64_t>& durable, bool dry_run) {
  auto maxes = wal_max_by_shard();
  auto markers = marker_snapshot();
  struct Candidate {
    uint64_t shard, li, d, m, wal_max, term;
  };
  std::vector<Candidate> candidates;
  for (const auto& [shard, mt] : maxes) {
    auto li = last_index.find(shard);
    auto d = durable.find(shard);
    if (li == last_index.end() || d == durable.end()) continue;
    uint64_t m = get_or(markers, shard);
    if (mt.first > li->second && d->second >= mt.first && m >= li->second) {
      candidates.push_back({shard, li->second, d->second, m, mt.first, mt.second});
    }
  }
  if (candidates.empty()) {
    wal_log()->info("[raft-wal] stale-suffix cleanup: none ({} live shard(s) checked)", last_index.size());
    return 0;
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.shard < b.shard; });
  std::vector<std::string> texts;
  for (const auto& c : candidates) {
    texts.push_back(fmt::format("shard{}(last_index={}, durable={}, marker={}, wal_max={}, term={})", c.shard, c.li,
                                c.d, c.m, c.wal_max, c.term));
  }
  wal_log()->warn("[raft-wal] stale-suffix cleanup{}: {} shard(s) have orphaned WAL records above log last_index → {}",
                  dry_run ? " (DRY RUN, no changes)" : "", candidates.size(), bracket_list(texts, 50));
  if (dry_run) return candidates.size();
  for (const auto& c : candidates) {
    uint64_t term = c.term;
    if (term == 0) {
      if (auto hs = hard_state_of(c.shard)) term = hs->term;
    }
    if (DbStatus st = persist_truncate(c.shard, c.wal_max, term); !st.ok()) {
      wal_log()->error("[raft-wal] stale-suffix cleanup: persist_truncate(shard {}, {}) failed: {}", c.shard,
                       c.wal_max, st.error().to_string());
    }
  }
  wal_log()->warn("[raft-wal] stale-suffix cleanup: released {} shard(s); pinned segments now GC-able",
                  candidates.size());
  return candidates.size();
}

size_t RaftWal::cleanup_orphans(const std::set<uint64_t>& live, bool dry_run) {
  auto maxes = wal_max_by_shard();
  std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> candidates;
  for (const auto& [shard, mt] : maxes) {
    if (!live.count(shard)) candidates.emplace_back(shard, mt);
  }
  if (candidates.empty()) {
    wal_log()->info("[raft-wal] orphan cleanup: none (all WAL shards are in the {}-shard live set)", live.size());
    return 0;
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> texts;
  for (const auto& [shard, mt] : candidates) texts.push_back(fmt::format("shard{}(max={})", shard, mt.first));
  wal_log()->warn("[raft-wal] orphan cleanup{}: {} shard(s) in WAL not in live set → {}",
                  dry_run ? " (DRY RUN, no changes)" : "", candidates.size(), bracket_list(texts, 50));
  if (dry_run) return candidates.size();
  for (const auto& [shard, mt] : candidates) {
    // Released at the shard's last index and term: a floor at the largest u64 would make every
    // record the shard writes later count as released, should the shard ever come back here.
    auto [index, term] = last_index_term(shard);
    if (index == 0) index = mt.first;
    if (DbStatus st = persist_truncate(shard, index, term); !st.ok()) {
      wal_log()->error("[raft-wal] orphan cleanup: persist_truncate(shard {}) failed: {}", shard,
                       st.error().to_string());
    }
  }
  wal_log()->warn("[raft-wal] orphan cleanup: released {} shard(s); pinned segments now GC-able", candidates.size());
  return candidates.size();
}

// ---- segment collection ----------------------------------------------------------------------------

void RaftWal::gc_segments() { (void)collect_segments(); }

size_t RaftWal::collect_segments() {
  const auto markers = marker_snapshot();
  std::lock_guard llock(seglist_mu_);
  std::unordered_map<uint64_t, uint64_t> wmax;
  auto visit = [&wmax](const SegmentMaps& m) {
    for (const auto& [shard, idx] : m.max_index) {
      uint64_t& w = wmax[shard];
      w = std::max(w, idx);
    }
  };
  for (const auto& s : sealed_) visit(s.maps);
  {
    std::lock_guard slock(state_mu_);
    visit(active_.maps);
  }
  const FloorMap floors = floors_->snapshot();
  std::vector<SealedSegment> keep;
  keep.reserve(sealed_.size());
  for (auto& s : sealed_) {
    bool pinned = false;
    for (const auto& [shard, idx] : s.maps.max_index) {
      if (idx > get_or(markers, shard)) {
        pinned = true;
        break;
      }
    }
    if (!pinned) {
      for (const auto& [shard, t] : s.maps.truncate_floor) {
        auto w = wmax.find(shard);
        auto f = floors.find(shard);
        if (w != wmax.end() && w->second > t && get_or(markers, shard) <= t &&
            (f == floors.end() || f->second.index < t)) {
          pinned = true;
          break;
        }
      }
    }
    if (pinned) {
      keep.push_back(std::move(s));
      continue;
    }
    Status st = fs_->remove(s.path);
    if (st.ok() || absl::IsNotFound(st)) {
      wal_log()->info("[raft-wal] gc'd segment {}", segment_file_name(s.number));
    } else {
      wal_log()->warn("[raft-wal] failed to remove {}: {} — keeping it", s.path, std::string(st.message()));
      keep.push_back(std::move(s));
    }
  }
  const size_t removed = sealed_.size() - keep.size();
  sealed_ = std::move(keep);
  if (sealed_.empty()) return removed;
  const auto now_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  const int64_t last = g_last_gc_report_ms.load(std::memory_order_relaxed);
  if (std::max<int64_t>(0, now_ms - last) < 60000) return removed;
  g_last_gc_report_ms.store(now_ms, std::memory_order_relaxed);
  wal_log()->warn("[raft-wal] GC blocked: {} segment(s) pinned; oldest {}", sealed_.size(),
                  segment_file_name(sealed_.front().number));
  for (size_t i = 0; i < sealed_.size() && i < 5; ++i) {
    std::vector<std::string> texts;
    for (const auto& [shard, idx] : sealed_[i].maps.max_index) {
      uint64_t m = get_or(markers, shard);
      if (idx > m) texts.push_back(fmt::format("shard{} snap={} needs>={}", shard, m, idx));
    }
    std::sort(texts.begin(), texts.end());
    wal_log()->warn("[raft-wal]   {} blocked by {} shard(s): {}", segment_file_name(sealed_[i].number), texts.size(),
                    bracket_list(texts, 10));
  }
  return removed;
}

}  // namespace corvane::raft::wal

#include "engine/version/version.h"

#include <algorithm>
#include <unordered_map>

#include <absl/container/inlined_vector.h>

#include "engine/sst/block/block.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/table_cache.h"
#include "util/coding.h"

namespace corvane::engine::version {

std::string_view bound_user_key(std::string_view k) { return k.size() >= 8 ? k.substr(0, k.size() - 8) : k; }

int compare_bound_keys(std::string_view a, std::string_view b) {
  if (a.size() < 8 || b.size() < 8) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int c = bound_user_key(a).compare(bound_user_key(b));
  if (c != 0) return c < 0 ? -1 : 1;
  uint64_t ta = decode_big_endian64(a.data() + a.size() - 8);
  uint64_t tb = decode_big_endian64(b.data() + b.size() - 8);
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

namespace {

// Inserts into a level kept in order: after every file that does not sort after it, which is
// what appending and a stable sort would give.
void insert_sorted(int level, std::vector<FilePtr>& files, FilePtr f) {
  std::vector<FilePtr>::iterator pos;
  if (level == 0) {
    pos = std::upper_bound(files.begin(), files.end(), f, [](const FilePtr& a, const FilePtr& b) {
      return bound_user_key(a->largest_key) < bound_user_key(b->largest_key);
    });
  } else {
    pos = std::upper_bound(files.begin(), files.end(), f, [](const FilePtr& a, const FilePtr& b) {
      return compare_bound_keys(a->smallest_key, b->smallest_key) < 0;
    });
  }
  files.insert(pos, std::move(f));
}

}  // namespace

Version::Version(std::optional<std::string> cf_dir, std::shared_ptr<sst::TableCache> table_cache)
    : cf_dir_(std::move(cf_dir)), table_cache_(std::move(table_cache)) {}

std::shared_ptr<const Version> Version::from_levels(std::array<std::vector<FilePtr>, kNumLevels> levels,
                                                    std::optional<std::string> cf_dir,
                                                    std::shared_ptr<sst::TableCache> table_cache) {
  auto v = std::make_shared<Version>(std::move(cf_dir), std::move(table_cache));
  v->levels_ = std::move(levels);
  v->finish();
  return v;
}

void Version::finish() {
  l0_by_number_.clear();
  for (const auto& f : levels_[0])
    if (f->file_type != FileType::GraphSst) l0_by_number_.push_back(f.get());
  std::sort(l0_by_number_.begin(), l0_by_number_.end(),
            [](const FileMetaData* a, const FileMetaData* b) { return a->file_number > b->file_number; });
}

std::shared_ptr<const Version> Version::apply_edit(const Version& base, const VersionEdit& edit) {
  auto v = std::make_shared<Version>(base.cf_dir_, base.table_cache_);
  v->levels_ = base.levels_;
  for (const auto& [level, number] : edit.del_files) {
    if (level >= kNumLevels) continue;
    std::erase_if(v->levels_[level], [n = number](const FilePtr& f) { return f->file_number == n; });
  }
  for (const auto& [level, f] : edit.add_files) {
    if (level >= kNumLevels) continue;
    insert_sorted(level, v->levels_[level], std::make_shared<const FileMetaData>(f));  // shares the flag object
  }
  v->finish();
  return v;
}

size_t Version::num_files() const {
  size_t n = 0;
  for (const auto& l : levels_) n += l.size();
  return n;
}

bool Version::in_range(const FileMetaData& f, std::string_view k) {
  return bound_user_key(f.smallest_key) <= k && k <= bound_user_key(f.largest_key);
}

int Version::find_file(int level, std::string_view k) const {
  const auto& files = levels_[static_cast<size_t>(level)];
  size_t lo = 0, hi = files.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (k < bound_user_key(files[mid]->smallest_key)) {
      hi = mid;
    } else if (k <= bound_user_key(files[mid]->largest_key)) {
      return static_cast<int>(mid);
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

namespace {

struct TableHit {
  ValueType type;
  std::string value;
};

DbResult<std::vector<std::optional<TableHit>>> lookup(const Version& v, const FileMetaData& f,
                                                       const std::vector<std::string_view>& keys) {
  auto table = v.table_cache()->reader_for(f, v.cf_dir());
  if (!table.ok()) return std::move(table).error();
  std::vector<std::optional<TableHit>> out(keys.size());
  if (keys.size() == 1) {
    auto r = (*table)->get(keys[0]);
    if (!r.ok()) return std::move(r).error();
    if (r->has_value()) out[0] = TableHit{(*r)->first, std::move((*r)->second)};
    return out;
  }
  auto r = (*table)->multi_get(keys);
  if (!r.ok()) return std::move(r).error();
  for (size_t i = 0; i < keys.size(); ++i)
    if ((*r)[i].has_value()) out[i] = TableHit{(*r)[i]->first, std::move((*r)[i]->second)};
  return out;
}

// The sequence of the newest entry of a user key that the file is known to hold. Its block was
// just read by the lookup, so it normally comes from the block cache.
DbResult<uint64_t> newest_sequence(const Version& v, const FileMetaData& f, std::string_view key) {
  auto table = v.table_cache()->reader_for(f, v.cf_dir());
  if (!table.ok()) return std::move(table).error();
  auto handle = sst::IndexBlock::find_block(*(*table)->index_block(), key);
  if (!handle.ok()) return std::move(handle).error();
  if (!handle->has_value()) return uint64_t{0};
  auto block = (*table)->read_block(**handle);
  if (!block.ok()) return std::move(block).error();
  // The first possible internal key of the user key: highest sequence, highest type byte.
  std::string target(key);
  target.append(7, '\0');
  target.push_back('\xff');
  sst::DataBlockIter it(*block);
  it.seek(target);
  if (!it.valid() || it.key().size() < 8 || bound_user_key(it.key()) != key) return uint64_t{0};
  uint64_t trailer = decode_big_endian64(it.key().data() + it.key().size() - 8);
  return (~(trailer >> 8)) & kMaxSequence;
}

std::optional<LookupEntry> resolve(TableHit&& h) {
  if (h.type == ValueType::Delete) return std::nullopt;
  return LookupEntry{h.type, std::move(h.value)};
}

// Level-0 files may overlap and may have been flushed in any order: among the files that hold
// the key, the entry with the highest sequence wins (the higher file number on a tie).
template <typename Files>
DbResult<size_t> pick_newest(const Version& v, const Files& files, std::string_view key) {
  if (files.size() == 1) return size_t{0};
  size_t best = 0;
  uint64_t best_seq = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    auto seq = newest_sequence(v, *files[i], key);
    if (!seq.ok()) return std::move(seq).error();
    if (i == 0 || *seq > best_seq) {
      best = i;
      best_seq = *seq;
    }
  }
  return best;
}

// The entry of one user key in one file.
DbResult<std::optional<TableHit>> lookup_one(const Version& v, const FileMetaData& f, std::string_view key) {
  auto table = v.table_cache()->reader_for(f, v.cf_dir());
  if (!table.ok()) return std::move(table).error();
  auto r = (*table)->get(key);
  if (!r.ok()) return std::move(r).error();
  if (!r->has_value()) return std::optional<TableHit>();
  return std::optional<TableHit>(TableHit{(*r)->first, std::move((*r)->second)});
}

}  // namespace

DbResult<std::optional<LookupEntry>> Version::get(std::string_view key) const {
  absl::InlinedVector<const FileMetaData*, 4> hit_files;
  absl::InlinedVector<TableHit, 4> hits;
  for (const FileMetaData* f : l0_by_number_) {
    if (!in_range(*f, key)) continue;
    auto r = lookup_one(*this, *f, key);
    if (!r.ok()) return std::move(r).error();
    if (!r->has_value()) continue;
    hit_files.push_back(f);
    hits.push_back(std::move(**r));
  }
  if (!hits.empty()) {
    auto pick = pick_newest(*this, hit_files, key);
    if (!pick.ok()) return std::move(pick).error();
    return resolve(std::move(hits[*pick]));
  }
  for (int level = 1; level < kNumLevels; ++level) {
    int idx = find_file(level, key);
    if (idx < 0) continue;
    auto r = lookup_one(*this, *levels_[level][static_cast<size_t>(idx)], key);
    if (!r.ok()) return std::move(r).error();
    if (r->has_value()) return resolve(std::move(**r));
  }
  return std::optional<LookupEntry>();
}

DbResult<std::vector<std::optional<LookupEntry>>> Version::multi_get(const std::vector<std::string_view>& keys) const {
  const size_t n = keys.size();
  std::vector<std::optional<LookupEntry>> results(n);
  std::vector<bool> resolved(n, false);
  size_t unresolved = n;
  if (n == 0) return results;

  if (!levels_[0].empty()) {
    std::vector<std::vector<const FileMetaData*>> hit_files(n);
    std::vector<std::vector<TableHit>> hits(n);
    for (const FileMetaData* f : l0_by_number_) {
      std::vector<size_t> idx;
      std::vector<std::string_view> sub;
      for (size_t i = 0; i < n; ++i)
        if (in_range(*f, keys[i])) {
          idx.push_back(i);
          sub.push_back(keys[i]);
        }
      if (idx.empty()) continue;
      auto r = lookup(*this, *f, sub);
      if (!r.ok()) return std::move(r).error();
      for (size_t j = 0; j < idx.size(); ++j) {
        if (!(*r)[j]) continue;
        hit_files[idx[j]].push_back(f);
        hits[idx[j]].push_back(std::move(*(*r)[j]));
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (hits[i].empty()) continue;
      auto pick = pick_newest(*this, hit_files[i], keys[i]);
      if (!pick.ok()) return std::move(pick).error();
      results[i] = resolve(std::move(hits[i][*pick]));
      resolved[i] = true;
      --unresolved;
    }
  }

  for (int level = 1; level < kNumLevels && unresolved > 0; ++level) {
    std::unordered_map<int, std::vector<size_t>> groups;
    for (size_t i = 0; i < n; ++i) {
      if (resolved[i]) continue;
      int idx = find_file(level, keys[i]);
      if (idx >= 0) groups[idx].push_back(i);
    }
    for (auto& [file_idx, members] : groups) {
      std::vector<std::string_view> sub;
      for (size_t i : members) sub.push_back(keys[i]);
      auto r = lookup(*this, *levels_[level][static_cast<size_t>(file_idx)], sub);
      if (!r.ok()) return std::move(r).error();
      for (size_t j = 0; j < members.size(); ++j) {
        auto& hit = (*r)[j];
        if (!hit) continue;
        size_t i = members[j];
        results[i] = resolve(std::move(*hit));
        resolved[i] = true;
        --unresolved;
      }
    }
  }
  return results;
}

std::vector<FilePtr> Version::overlapping_files(int level, std::string_view smallest, std::string_view largest) const {
  std::vector<FilePtr> out;
  if (level < 0 || level >= kNumLevels) return out;
  std::string_view lo = bound_user_key(smallest), hi = bound_user_key(largest);
  for (const auto& f : levels_[static_cast<size_t>(level)]) {
    std::string_view fs = bound_user_key(f->smallest_key), fl = bound_user_key(f->largest_key);
    if (level > 0 && fs > hi) break;
    if (fl >= lo && fs <= hi) out.push_back(f);
  }
  return out;
}

uint64_t Version::max_graph_covered_raft_index() const {
  uint64_t m = 0;
  for (const auto& l : levels_)
    for (const auto& f : l)
      if (f->file_type == FileType::GraphSst) m = std::max(m, f->covered_raft_index);
  return m;
}

std::vector<std::pair<std::string, FilePtr>> Version::live_sst_files(const std::string& sst_dir) const {
  std::vector<std::pair<std::string, FilePtr>> out;
  for (const auto& level : levels_)
    for (const auto& f : level)
      if (f->file_type != FileType::GraphSst)
        out.emplace_back(sst::table_file_path(sst_dir, f->file_number, false, cf_dir_), f);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->file_number < b.second->file_number; });
  return out;
}

}  // namespace corvane::engine::version

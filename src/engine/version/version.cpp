#include "engine/version/version.h"

#include <algorithm>
#include <unordered_map>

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
  return v;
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
  std::optional<uint64_t> sequence;  // none when the table does not report it
  ValueType type;
  std::string value;
};

DbResult<std::vector<std::optional<TableHit>>> lookup(const Version& v, const FileMetaData& f,
                                                       const std::vector<std::string_view>& keys) {
  auto table = v.table_cache()->find_table(f, v.cf_dir());
  if (!table.ok()) return std::move(table).error();
  std::vector<std::optional<TableHit>> out(keys.size());
  if (keys.size() == 1) {
    auto r = (*table)->get(keys[0]);
    if (!r.ok()) return std::move(r).error();
    if (r->has_value()) out[0] = TableHit{std::nullopt, (*r)->first, std::move((*r)->second)};
    return out;
  }
  auto r = (*table)->multi_get(keys);
  if (!r.ok()) return std::move(r).error();
  for (size_t i = 0; i < keys.size(); ++i)
    if ((*r)[i].has_value()) out[i] = TableHit{std::nullopt, (*r)[i]->first, std::move((*r)[i]->second)};
  return out;
}

std::optional<LookupEntry> resolve(TableHit&& h) {
  if (h.type == ValueType::Delete) return std::nullopt;
  return LookupEntry{h.type, std::move(h.value)};
}

// Level-0 candidates, highest file number first. Between files that both hold the key, the
// entry with the higher sequence wins; only when a table cannot report sequences does the file
// number decide.
bool better(const std::optional<TableHit>& current, const TableHit& candidate) {
  if (!current) return true;
  if (current->sequence && candidate.sequence) return *candidate.sequence > *current->sequence;
  return false;
}

}  // namespace

DbResult<std::optional<LookupEntry>> Version::get(std::string_view key) const {
  std::vector<FilePtr> l0;
  for (const auto& f : levels_[0])
    if (f->file_type != FileType::GraphSst && in_range(*f, key)) l0.push_back(f);
  std::sort(l0.begin(), l0.end(), [](const FilePtr& a, const FilePtr& b) { return a->file_number > b->file_number; });
  std::optional<TableHit> best;
  std::vector<std::string_view> keys{key};
  for (const auto& f : l0) {
    auto r = lookup(*this, *f, keys);
    if (!r.ok()) return std::move(r).error();
    auto& hit = (*r)[0];
    if (!hit) continue;
    if (better(best, *hit)) best = std::move(hit);
    if (!best->sequence) break;  // no sequences: the newest file decides
  }
  if (best) return resolve(std::move(*best));
  for (int level = 1; level < kNumLevels; ++level) {
    int idx = find_file(level, key);
    if (idx < 0) continue;
    auto r = lookup(*this, *levels_[level][static_cast<size_t>(idx)], keys);
    if (!r.ok()) return std::move(r).error();
    if ((*r)[0]) return resolve(std::move(*(*r)[0]));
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
    std::vector<FilePtr> l0;
    for (const auto& f : levels_[0])
      if (f->file_type != FileType::GraphSst) l0.push_back(f);
    std::sort(l0.begin(), l0.end(), [](const FilePtr& a, const FilePtr& b) { return a->file_number > b->file_number; });
    std::vector<std::optional<TableHit>> best(n);
    std::vector<bool> settled(n, false);  // a hit without a sequence settles the key
    for (const auto& f : l0) {
      std::vector<size_t> idx;
      std::vector<std::string_view> sub;
      for (size_t i = 0; i < n; ++i)
        if (!settled[i] && in_range(*f, keys[i])) {
          idx.push_back(i);
          sub.push_back(keys[i]);
        }
      if (idx.empty()) continue;
      auto r = lookup(*this, *f, sub);
      if (!r.ok()) return std::move(r).error();
      for (size_t j = 0; j < idx.size(); ++j) {
        auto& hit = (*r)[j];
        if (!hit) continue;
        size_t i = idx[j];
        if (better(best[i], *hit)) best[i] = std::move(hit);
        if (!best[i]->sequence) settled[i] = true;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!best[i]) continue;
      results[i] = resolve(std::move(*best[i]));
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

}  // namespace corvane::engine::version

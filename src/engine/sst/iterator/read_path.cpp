#include "engine/sst/iterator/read_path.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "engine/sst/iterator/level_iterator.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/value_meta.h"
#include "util/env.h"

namespace corvane::engine::sst {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Copies a memtable's entries from the first user key not below `from` while `keep` holds.
template <typename Keep>
std::unique_ptr<InternalIterator> copy_memtable(const MemTable& m, std::string_view from, Keep keep) {
  std::vector<std::pair<std::string, std::string>> entries;
  const MemEntry* n = from.empty() ? m.first_entry() : m.seek_user_key(from);
  for (; n != nullptr; n = n->next()) {
    if (!keep(n->user_key())) break;
    entries.emplace_back(make_internal_key(n->user_key(), n->sequence(), n->type()), std::string(n->value()));
  }
  if (entries.empty()) return nullptr;
  return std::make_unique<EntryVecIterator>(std::move(entries));
}

// The table children of a scan over the kept key-value files: every file is opened first (a
// file that cannot be opened fails the scan, naming it), then each stretch of sorted, disjoint
// files becomes one iterator that walks them in turn.
template <typename Keep>
DbStatus table_children(const ReadSources& src, bool readahead, Keep keep,
                        std::vector<std::unique_ptr<InternalIterator>>& children) {
  FileList files;
  std::vector<std::shared_ptr<const Table>> tables;
  for (const auto& f : src.files) {
    if (f->file_type == FileType::GraphSst || !keep(*f)) continue;
    auto t = src.table_cache->find_table(*f, src.cf_dir);
    if (!t.ok()) return DbError::io(scan_open_error(f->file_number, t.error()));
    files.push_back(f);
    tables.push_back(std::move(*t));
  }
  std::optional<uint64_t> ra;
  if (readahead && src.scan_readahead_bytes != 0) ra = src.scan_readahead_bytes;
  size_t at = 0;
  for (size_t run : disjoint_runs(files)) {
    if (run == 1) {
      children.push_back(std::make_unique<TwoLevelIterator>(std::move(tables[at]), ra));
    } else {
      std::vector<LevelIterator::File> level;
      level.reserve(run);
      for (size_t i = at; i < at + run; ++i) level.push_back({files[i], std::move(tables[i])});
      children.push_back(std::make_unique<LevelIterator>(std::move(level), ra));
    }
    at += run;
  }
  return DbStatus();
}

// Whether a file whose bounds have user parts s and g can hold a key under the prefix and in
// [start, end).
bool file_may_hold(const FileMetaData& f, std::string_view prefix, std::string_view start, std::string_view end) {
  std::string_view s = file_bound_user_key(f.smallest_key), g = file_bound_user_key(f.largest_key);
  if (!prefix.empty()) {
    if (g < prefix) return false;
    if (s > prefix && !starts_with(s, prefix)) return false;
  }
  if (!start.empty() && g < start) return false;
  if (!end.empty() && !(s < end)) return false;
  return true;
}

// Children over the memtables and tables restricted to keys from `from` under `prefix`.
DbResult<std::vector<std::unique_ptr<InternalIterator>>> prefix_children(const ReadSources& src,
                                                                         std::string_view prefix) {
  std::vector<std::unique_ptr<InternalIterator>> children;
  if (src.memtables) {
    for (const auto& m : memtables_newest_first(*src.memtables)) {
      auto c = copy_memtable(*m, prefix, [&](std::string_view k) { return starts_with(k, prefix); });
      if (c) children.push_back(std::move(c));
    }
  }
  CORVANE_DB_RETURN_IF_ERROR(table_children(
      src, false, [&](const FileMetaData& f) { return file_may_hold(f, prefix, {}, {}); }, children));
  return children;
}

}  // namespace

std::vector<std::shared_ptr<MemTable>> memtables_newest_first(const CfMemTables& set) {
  std::vector<std::shared_ptr<MemTable>> out;
  if (set.active) out.push_back(set.active);
  for (auto it = set.frozen.rbegin(); it != set.frozen.rend(); ++it) out.push_back(*it);
  for (auto it = set.picked.rbegin(); it != set.picked.rend(); ++it) out.push_back(*it);
  return out;
}

std::string_view file_bound_user_key(std::string_view bound) {
  return bound.size() < 8 ? bound : bound.substr(0, bound.size() - 8);
}

MemLookup memtable_get(const MemTableRep& memtable, uint64_t bound, std::string_view user_key, uint64_t now_ms) {
  for (const MemEntry* n = memtable.seek_user_key(user_key); n != nullptr; n = n->next()) {
    if (n->user_key() != user_key) break;
    if (n->sequence() > bound) continue;
    switch (n->type()) {
      case ValueType::Merge:
        return {MemLookupKind::MergePending, {}};
      case ValueType::Delete:
        return {MemLookupKind::Deleted, {}};
      case ValueType::Put:
        return {MemLookupKind::Found, std::string(n->value())};
      case ValueType::PutWithTTL: {
        if (n->value().size() < 8) return {MemLookupKind::Found, std::string(n->value())};
        auto [expire_at, payload] = split_value_meta(ValueType::PutWithTTL, n->value());
        if (is_expired(expire_at, now_ms)) return {MemLookupKind::Deleted, {}};
        return {MemLookupKind::Found, std::string(payload)};
      }
    }
  }
  return {MemLookupKind::NotFound, {}};
}

MemtableRead get_memtable_only(const CfMemTables* set, std::string_view user_key, uint64_t bound, uint64_t now_ms) {
  if (set == nullptr) return {};
  for (const auto& m : memtables_newest_first(*set)) {
    MemLookup r = memtable_get(*m, bound, user_key, now_ms);
    switch (r.kind) {
      case MemLookupKind::Found:
        return {MemtableReadKind::Found, std::move(r.value)};
      case MemLookupKind::Deleted:
        return {MemtableReadKind::Deleted, {}};
      case MemLookupKind::MergePending:
        return {};
      case MemLookupKind::NotFound:
        break;
    }
  }
  return {};
}

std::vector<std::pair<ValueType, std::string>> collect_memtable_entries(const CfMemTables& set,
                                                                        std::string_view user_key, uint64_t bound) {
  std::vector<std::pair<ValueType, std::string>> out;
  for (const auto& m : memtables_newest_first(set)) {
    for (const auto& [entry, value] : m->versions(bound, user_key)) out.emplace_back(entry->type(), std::string(value));
  }
  return out;
}

ExpiryRead get_from_memtables_with_expiry(const CfMemTables* set, std::string_view user_key, uint64_t bound,
                                          uint64_t now_ms) {
  if (set == nullptr) return {};
  auto entries = collect_memtable_entries(*set, user_key, bound);
  if (entries.empty()) return {};
  auto& [type, value] = entries.front();
  switch (type) {
    case ValueType::Put:
      return {ExpiryReadKind::Found, std::move(value), 0};
    case ValueType::Delete:
      return {ExpiryReadKind::Deleted, {}, 0};
    case ValueType::Merge:
    case ValueType::PutWithTTL: {
      auto [expire_at, payload] = split_value_meta(type, value);
      if (is_expired(expire_at, now_ms)) return {ExpiryReadKind::Deleted, {}, 0};
      return {ExpiryReadKind::Found, std::string(payload), expire_at};
    }
  }
  return {};
}

std::optional<std::string> get_from_memtables(const CfMemTables* set, std::string_view user_key, uint64_t bound,
                                              uint64_t now_ms) {
  auto r = get_from_memtables_with_expiry(set, user_key, bound, now_ms);
  if (r.kind != ExpiryReadKind::Found) return std::nullopt;
  return std::move(r.payload);
}

DbStatus lookup_in_tables(const ReadSources& src, std::string_view user_key, uint64_t bound, const AbsorbFn& absorb) {
  std::vector<std::unique_ptr<InternalIterator>> children;
  for (const auto& f : src.files) {
    if (f->file_type == FileType::GraphSst) continue;
    if (file_bound_user_key(f->smallest_key) > user_key || user_key > file_bound_user_key(f->largest_key)) continue;
    auto t = src.table_cache->find_table(*f, src.cf_dir);
    if (!t.ok()) return std::move(t).error();
    children.push_back(std::make_unique<TwoLevelIterator>(std::move(*t)));
  }
  if (children.empty()) return DbStatus();
  ChildMerger merger(std::move(children));
  merger.seek(seek_key(user_key));
  while (merger.valid()) {
    auto p = parse_internal_key(merger.key());
    if (p.ok()) {
      if (p->user_key != user_key) break;
      if (p->sequence <= bound && absorb(*p, merger.value())) break;
    }
    merger.advance();
  }
  return merger.status();
}

std::string scan_open_error(uint64_t file_number, const DbError& cause) {
  return fmt::format(
      "scan aborted: SST file {} in the live version failed to open ({}); skipping it would resurrect deleted keys "
      "or return stale values",
      file_number, cause.to_string());
}

std::unique_ptr<DbIterator> new_db_iterator(const ReadSources& src, uint64_t snapshot) {
  std::vector<std::unique_ptr<InternalIterator>> children;
  if (src.memtables) {
    for (const auto& m : memtables_newest_first(*src.memtables)) {
      auto c = copy_memtable(*m, {}, [](std::string_view) { return true; });
      if (c) children.push_back(std::move(c));
    }
  }
  if (auto st = table_children(src, true, [](const FileMetaData&) { return true; }, children); !st.ok())
    return std::make_unique<ErrorIterator>(st.error().detail());
  if (children.empty()) return std::make_unique<VecIterator>();
  for (auto& c : children) c->seek_to_first();
  return std::make_unique<MergingIterator>(std::move(children), snapshot, src.merge_operator);
}

DbResult<std::optional<uint64_t>> table_max_seq_for_key(const ReadSources& src, std::string_view user_key) {
  std::optional<uint64_t> result;
  for (const auto& f : src.files) {
    if (f->file_type == FileType::GraphSst) continue;
    if (file_bound_user_key(f->smallest_key) > user_key || user_key > file_bound_user_key(f->largest_key)) continue;
    auto t = src.table_cache->find_table(*f, src.cf_dir);
    if (!t.ok()) return std::move(t).error();
    TwoLevelIterator it(std::move(*t));
    for (it.seek(seek_key(user_key)); it.valid(); it.next()) {
      auto p = parse_internal_key(it.key());
      if (!p.ok()) return DbError::corruption(std::string(p.status().message()));
      if (p->user_key != user_key) break;
      result = result ? std::max(*result, p->sequence) : p->sequence;
    }
    CORVANE_DB_RETURN_IF_ERROR(it.status());
  }
  return result;
}

namespace {

template <typename Fn>
DbStatus resolve_prefix(const ReadSources& src, std::string_view prefix, uint64_t bound, Fn fn) {
  auto children = prefix_children(src, prefix);
  if (!children.ok()) return std::move(children).error();
  if (children->empty()) return DbStatus();
  EntryResolver resolver(std::move(*children), bound, src.merge_operator);
  resolver.seek(seek_key(prefix));
  Resolution r;
  while (resolver.next(&r)) {
    if (!starts_with(r.user_key, prefix)) break;
    fn(r);
  }
  return resolver.status();
}

}  // namespace

DbResult<std::unordered_set<std::string>> deleted_keys_with_prefix(const ReadSources& src, std::string_view prefix,
                                                                   uint64_t bound) {
  std::unordered_set<std::string> out;
  CORVANE_DB_RETURN_IF_ERROR(resolve_prefix(src, prefix, bound, [&](Resolution& r) {
    if (!r.value) out.insert(std::move(r.user_key));
  }));
  return out;
}

DbStatus for_each_live_with_prefix(const ReadSources& src, std::string_view prefix,
                                   const std::function<void(std::string_view, std::string_view)>& visitor,
                                   uint64_t bound) {
  // Resolve everything first, so that an error leaves no partial visit.
  std::vector<std::pair<std::string, std::string>> live;
  CORVANE_DB_RETURN_IF_ERROR(resolve_prefix(src, prefix, bound, [&](Resolution& r) {
    if (r.value) live.emplace_back(std::move(r.user_key), std::move(*r.value));
  }));
  for (const auto& [k, v] : live) visitor(k, v);
  return DbStatus();
}

DbResult<ScanPage> scan_with_seq(const ReadSources& src, const ScanRequest& req) {
  const uint64_t limit = req.limit == 0 ? kDefaultScanLimit : std::min(req.limit, kMaxScanLimit);
  std::string lower = !req.after.empty() ? req.after : req.prefix;
  if (req.start > lower) lower = req.start;
  ScanPage page;
  if (!src.memtables) return page;
  auto in_range = [&](std::string_view k) {
    if (!req.prefix.empty() && !starts_with(k, req.prefix)) return false;
    if (!req.end.empty() && !(k < std::string_view(req.end))) return false;
    return true;
  };
  std::vector<std::unique_ptr<InternalIterator>> children;
  for (const auto& m : memtables_newest_first(*src.memtables)) {
    auto c = copy_memtable(*m, lower, in_range);
    if (c) children.push_back(std::move(c));
  }
  CORVANE_DB_RETURN_IF_ERROR(table_children(
      src, true, [&](const FileMetaData& f) { return file_may_hold(f, req.prefix, req.start, req.end); }, children));
  if (children.empty()) return page;
  MergingIterator it(std::move(children), req.bound, src.merge_operator);
  if (lower.empty()) {
    it.seek_to_first();
  } else {
    it.seek(lower);
  }
  page.entries.reserve(limit);
  while (it.valid()) {
    std::string_view k = *it.key();
    if (!in_range(k)) break;
    if (!req.after.empty() && k == req.after) {
      (void)it.next();
      continue;
    }
    page.entries.push_back({std::string(k), std::string(*it.value()), it.sequence()});
    if (page.entries.size() >= limit) break;
    (void)it.next();
  }
  CORVANE_DB_RETURN_IF_ERROR(it.status());
  if (page.entries.size() == limit) page.continuation = page.entries.back().key;
  return page;
}

DbResult<uint32_t> delete_by_prefix(const std::function<DbResult<ReadSources>()>& sources, std::string_view prefix,
                                    const std::function<uint64_t()>& latest_sequence,
                                    const std::function<DbStatus(const std::vector<std::string>&)>& write_deletes) {
  if (prefix.empty()) return DbError::other("delete_by_prefix: prefix must be non-empty");
  uint64_t total = 0;
  std::string cursor;
  for (;;) {
    auto src = sources();
    if (!src.ok()) return std::move(src).error();
    ScanRequest req;
    req.prefix = std::string(prefix);
    req.after = cursor;
    req.limit = kMaxScanLimit;
    req.bound = latest_sequence();
    auto page = scan_with_seq(*src, req);
    if (!page.ok()) return std::move(page).error();
    for (size_t i = 0; i < page->entries.size(); i += 1000) {
      std::vector<std::string> chunk;
      for (size_t j = i; j < std::min(page->entries.size(), i + 1000); ++j) chunk.push_back(page->entries[j].key);
      CORVANE_DB_RETURN_IF_ERROR(write_deletes(chunk));
    }
    total = std::min<uint64_t>(total + page->entries.size(), UINT32_MAX);
    if (page->continuation.empty()) break;
    cursor = std::move(page->continuation);
  }
  return static_cast<uint32_t>(total);
}

std::optional<std::pair<std::string, uint64_t>> find_split_key(
    const FileList& files, std::string_view start, std::string_view end,
    const std::function<std::unique_ptr<DbIterator>()>& sample_iterator) {
  // A boundary of 8 bytes or fewer has an empty user part.
  auto user_part = [](std::string_view b) { return b.size() <= 8 ? std::string_view() : b.substr(0, b.size() - 8); };
  std::vector<const FileMetaData*> in_range;
  uint64_t total = 0;
  for (const auto& f : files) {
    std::string_view s = user_part(f->smallest_key), g = user_part(f->largest_key);
    if ((start.empty() || g >= start) && (end.empty() || s < end)) {
      in_range.push_back(f.get());
      total += f->file_size;
    }
  }
  if (total == 0) return std::nullopt;
  if (in_range.size() >= 2) {
    for (int pass = 0; pass < 2; ++pass) {
      // (key, position, size): equal keys keep the file order.
      std::vector<std::tuple<std::string_view, size_t, uint64_t>> list;
      for (const auto* f : in_range) {
        list.emplace_back(user_part(pass == 0 ? f->smallest_key : f->largest_key), list.size(), f->file_size);
      }
      std::sort(list.begin(), list.end());
      uint64_t sum = 0;
      for (const auto& [key, pos, size] : list) {
        sum += size;
        if (2 * sum >= total && !key.empty() && (start.empty() || key > start) && (end.empty() || key < end)) {
          return std::make_pair(std::string(key), total);
        }
      }
    }
  }
  uint64_t max = util::env_u64("CORVANE_SPLIT_SAMPLE_MAX", 200000);
  if (max == 0) max = 200000;
  if (max < 2) return std::nullopt;
  auto it = sample_iterator();
  if (!it) return std::nullopt;
  if (start.empty()) {
    it->seek_to_first();
  } else {
    it->seek(start);
  }
  std::vector<std::string> keys;
  while (it->valid() && keys.size() < max) {
    std::string_view k = *it->key();
    if (!end.empty() && !(k < end)) break;
    if (start.empty() || k > start) keys.emplace_back(k);
    if (!it->next().ok()) break;
  }
  if (keys.size() < 2) return std::nullopt;
  return std::make_pair(keys[keys.size() / 2], total);
}

}  // namespace corvane::engine::sst

#include "engine/sst/table_cache.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

namespace corvane::engine::sst {

namespace {
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::string table_file_name(uint64_t number, bool is_graph) {
  return fmt::format("{:06}.{}", number, is_graph ? "gsst" : "sst");
}

std::string cf_dir_name(uint32_t cf_id) { return fmt::format("cf-{:06}", cf_id); }

std::string table_file_path_in(const std::string& sst_dir, uint64_t number, bool is_graph,
                               const std::optional<std::string>& cf_dir) {
  std::string p = sst_dir;
  if (cf_dir) p += "/" + *cf_dir;
  return p + "/" + table_file_name(number, is_graph);
}

std::string table_file_path(const std::string& sst_dir, uint64_t number, bool is_graph,
                            const std::optional<std::string>& cf_dir) {
  if (!cf_dir) return table_file_path_in(sst_dir, number, is_graph, std::nullopt);
  std::string in_cf = table_file_path_in(sst_dir, number, is_graph, cf_dir);
  if (file_exists(in_cf)) return in_cf;
  std::string direct = table_file_path_in(sst_dir, number, is_graph, std::nullopt);
  if (file_exists(direct)) return direct;
  return in_cf;
}

TableCache::TableCache(std::string table_dir, std::shared_ptr<BlockCache> block_cache,
                       std::shared_ptr<const FilterPolicy> filter_policy, uint64_t capacity)
    : table_dir_(std::move(table_dir)),
      block_cache_(std::move(block_cache)),
      filter_policy_(std::move(filter_policy)),
      capacity_(capacity == 0 ? 1 : capacity) {}

// A hit takes the current clock without moving it: only opening a table advances the clock, so
// lookups from many threads do not all write one counter. Tables used since the last open tie.
void TableCache::touch(Entry& e) const {
  const uint64_t now = clock_.load(std::memory_order_relaxed);
  if (e.stamp.load(std::memory_order_relaxed) != now) e.stamp.store(now, std::memory_order_relaxed);
}

DbResult<std::shared_ptr<Table>> TableCache::find_table(const FileMetaData& file,
                                                        const std::optional<std::string>& cf_dir) {
  {
    std::shared_lock lock(mu_);
    auto it = tables_.find(file.file_number);
    if (it != tables_.end()) {
      touch(*it->second);
      return it->second->table;
    }
  }
  return find(file.file_number,
              table_file_path(table_dir_, file.file_number, file.file_type == FileType::GraphSst, cf_dir));
}

namespace {
// Holds one of the pin slots taken by reserve_pin; gives it back when the record lets go.
struct CountedPin final : PinnedTable::Holder {
  CountedPin(std::shared_ptr<Table> t, std::shared_ptr<std::atomic<uint64_t>> c)
      : owned(std::move(t)), count(std::move(c)) {
    table = owned.get();
  }
  ~CountedPin() override {
    owned->set_pinned(false);
    count->fetch_sub(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<Table> share() const override { return owned; }
  std::shared_ptr<Table> owned;
  std::shared_ptr<std::atomic<uint64_t>> count;
};

// Takes one pin slot when fewer than `limit` are taken. The check and the count move together,
// so concurrent readers cannot all pass the check before any of them counts.
bool reserve_pin(std::atomic<uint64_t>& count, uint64_t limit) {
  uint64_t cur = count.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (count.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace

DbResult<TableRef> TableCache::reader_for(const FileMetaData& file, const std::optional<std::string>& cf_dir) {
  if (const Table* t = file.pinned_table.get()) return TableRef{t, nullptr};
  auto found = find_table(file, cf_dir);
  if (!found.ok()) return std::move(found).error();
  // At most half the capacity is pinned, so the count of open tables stays within the capacity:
  // a pinned table keeps its cache entry (the eviction passes it over) and the other half turns.
  // The slot is taken before the pin is made, and the reader is marked pinned by exactly one
  // record, so a losing racer neither overshoots the half nor clears the winner's mark.
  if (!(*found)->pinned() && reserve_pin(*pinned_, capacity_ / 2)) {
    if ((*found)->try_set_pinned()) {
      auto* pin = new CountedPin(*found, pinned_);
      if (file.pinned_table.set(pin)) return TableRef{pin->table, nullptr};
      delete pin;  // another reader pinned this record first: slot and mark go back
    } else {
      pinned_->fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  const Table* t = found->get();
  return TableRef{t, std::move(*found)};
}

DbResult<std::shared_ptr<Table>> TableCache::shared_reader_for(const FileMetaData& file,
                                                              const std::optional<std::string>& cf_dir) {
  if (auto t = file.pinned_table.shared()) return t;
  auto ref = reader_for(file, cf_dir);
  if (!ref.ok()) return std::move(ref).error();
  if (ref->hold) return std::move(ref->hold);
  if (auto t = file.pinned_table.shared()) return t;
  return find_table(file, cf_dir);
}

DbResult<std::shared_ptr<Table>> TableCache::find_table_by_number(uint64_t number) {
  {
    std::shared_lock lock(mu_);
    auto it = tables_.find(number);
    if (it != tables_.end()) {
      touch(*it->second);
      return it->second->table;
    }
  }
  return find(number, table_file_path_in(table_dir_, number, false, std::nullopt));
}

DbResult<std::shared_ptr<Table>> TableCache::find(uint64_t number, const std::string& path) {
  auto opened = Table::open(number, path, block_cache_, filter_policy_);
  if (!opened.ok()) return opened;
  const uint64_t stamp = clock_.fetch_add(1);
  std::unique_lock lock(mu_);
  auto it = tables_.find(number);
  if (it != tables_.end()) {
    it->second->stamp.store(stamp);
    return it->second->table;
  }
  auto entry = std::make_unique<Entry>();
  entry->table = *opened;
  entry->stamp.store(stamp);
  tables_.emplace(number, std::move(entry));
  while (tables_.size() > capacity_) {
    // A pinned table stays open whatever the cache does: dropping its entry would only let the
    // cache open more files than its capacity.
    auto oldest = tables_.end();
    for (auto i = tables_.begin(); i != tables_.end(); ++i) {
      if (i->second->table->pinned()) continue;
      if (oldest == tables_.end() || i->second->stamp.load() < oldest->second->stamp.load()) oldest = i;
    }
    if (oldest == tables_.end()) break;
    tables_.erase(oldest);
  }
  return opened;
}

std::shared_ptr<Table> TableCache::evict(uint64_t number) {
  std::unique_lock lock(mu_);
  auto it = tables_.find(number);
  if (it == tables_.end()) return nullptr;
  auto t = std::move(it->second->table);
  tables_.erase(it);
  return t;
}

void TableCache::retain_live(const std::unordered_set<uint64_t>& numbers) {
  std::unique_lock lock(mu_);
  for (auto it = tables_.begin(); it != tables_.end();) {
    if (numbers.count(it->first) == 0) {
      it = tables_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TableCache::size() const {
  std::shared_lock lock(mu_);
  return tables_.size();
}

bool TableCache::contains(uint64_t number) const {
  std::shared_lock lock(mu_);
  return tables_.count(number) != 0;
}

}  // namespace corvane::engine::sst

#include "engine/mem/memtable.h"

#include <chrono>
#include <cstring>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "util/logging.h"
#include "util/coding.h"

namespace corvane::engine {
namespace {

std::atomic<uint64_t> g_seek_before_count{0};
std::atomic<int64_t> g_seek_before_last_warn_ms{INT64_MIN};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void warn_seek_before(std::string_view key) {
  uint64_t n = g_seek_before_count.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t now = now_ms();
  int64_t last = g_seek_before_last_warn_ms.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < 60000) return;
  if (!g_seek_before_last_warn_ms.compare_exchange_strong(last, now)) return;
  std::vector<unsigned> prefix;
  for (size_t i = 0; i < key.size() && i < 16; ++i) prefix.push_back(static_cast<unsigned char>(key[i]));
  static const auto logger = util::logger("corvane::engine::mem::memtable");
  logger->warn(
      "[MemTable] seek landed BEFORE its search key ({} occurrence(s) so far); skipping the earlier entries, "
      "which is what the correct position would have yielded. key_prefix={}",
      n, fmt::format("[{}]", fmt::join(prefix, ", ")));
}

inline void copy_bytes(char* dst, std::string_view src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
}

constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace

MemTable::MemTable(uint32_t cf_id, uint64_t first_sequence)
    : cf_id_(cf_id), first_sequence_(first_sequence), list_(&arena_) {}

void MemTable::link(SkipNode* node, uint64_t sequence) {
  uint64_t cur = min_sequence_.load(std::memory_order_relaxed);
  while (sequence < cur &&
         !min_sequence_.compare_exchange_weak(cur, sequence, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  list_.insert(node);
}

// An entry block holds the node first and the key right behind its successor array, so that a
// search reads a node and its key from neighbouring cache lines; the value follows the key.
void MemTable::insert(uint64_t sequence, std::string_view key, std::string_view value, ValueType type) {
  const int h = list_.random_height();
  const size_t head = SkipNode::size_for(h);
  arena_.lock();
  char* mem = arena_.allocate_locked(head + round8(key.size() + value.size()), 8);
  char* k = mem + head;
  copy_bytes(k, key);
  copy_bytes(k + key.size(), value);
  arena_.unlock();
  SkipNode* node = SkipList::init_node(mem, h, {k, key.size()}, {k + key.size(), value.size()}, sequence, type);
  usage_.fetch_add(key.size() + value.size() + 89, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
  link(node, sequence);
}

uint64_t MemTable::insert_block(uint64_t sequence, std::string_view key, uint64_t expire_at, std::string_view value,
                                ValueType type, bool count) {
  const bool prefixed = type == ValueType::PutWithTTL || type == ValueType::Merge;
  const size_t vlen = value.size() + (prefixed ? 8 : 0);
  const int h = list_.random_height();
  const size_t head = SkipNode::size_for(h);
  const uint64_t block = round8(key.size() + vlen) + head;
  char* mem = arena_.allocate(block, 8);
  char* k = mem + head;
  copy_bytes(k, key);
  char* v = k + key.size();
  if (prefixed) encode_fixed64(v, expire_at);
  copy_bytes(v + (prefixed ? 8 : 0), value);
  SkipNode* node = SkipList::init_node(mem, h, {k, key.size()}, {v, vlen}, sequence, type);
  if (count) add_usage(block, 1);
  link(node, sequence);
  return block;
}

void MemTable::add_usage(uint64_t bytes, uint64_t entries) {
  usage_.fetch_add(bytes, std::memory_order_relaxed);
  entries_.fetch_add(entries, std::memory_order_relaxed);
}

const MemEntry* MemTable::seek_user_key(std::string_view key) const { return list_.seek_user_key(key); }

std::optional<std::string> MemTable::get(uint64_t snapshot, std::string_view key) const {
  if (snapshot < min_sequence()) return std::nullopt;
  const SkipNode* n = list_.seek(key, snapshot, ValueType::PutWithTTL);
  if (n == nullptr || n->user_key() != key || n->sequence() > snapshot || n->type() == ValueType::Delete) {
    return std::nullopt;
  }
  return std::string(n->value());
}

std::vector<std::pair<const MemEntry*, std::string_view>> MemTable::versions(uint64_t snapshot,
                                                                             std::string_view key) const {
  std::vector<std::pair<const MemEntry*, std::string_view>> out;
  for (const SkipNode* n = list_.seek_user_key(key); n != nullptr; n = n->next()) {
    int c = n->user_key().compare(key);
    if (c < 0) {
      warn_seek_before(key);
      continue;
    }
    if (c > 0) break;
    if (n->sequence() <= snapshot) out.emplace_back(n, n->value());
  }
  return out;
}

std::string MemTable::smallest_user_key() const {
  const SkipNode* n = list_.first();
  return n == nullptr ? std::string() : std::string(n->user_key());
}

std::string MemTable::largest_user_key() const {
  const SkipNode* n = list_.last();
  return n == nullptr ? std::string() : std::string(n->user_key());
}

void MemTable::note_shard_index(uint64_t shard, uint64_t index) {
  std::lock_guard lock(shard_mu_);
  auto [it, fresh] = shard_ranges_.try_emplace(shard, index, index);
  if (!fresh) {
    it->second.first = std::min(it->second.first, index);
    it->second.second = std::max(it->second.second, index);
  }
}

std::optional<std::pair<uint64_t, uint64_t>> MemTable::shard_index_range(uint64_t shard) const {
  std::lock_guard lock(shard_mu_);
  auto it = shard_ranges_.find(shard);
  if (it == shard_ranges_.end()) return std::nullopt;
  return it->second;
}

bool MemTable::has_shard_indexes() const {
  std::lock_guard lock(shard_mu_);
  return !shard_ranges_.empty();
}

std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> MemTable::shard_index_ranges() const {
  std::lock_guard lock(shard_mu_);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  for (const auto& [shard, r] : shard_ranges_) out.emplace_back(shard, r.first, r.second);
  return out;
}

bool MemTable::try_begin_insert() {
  // Pairs with mark_immutable() and wait_for_inserters(): either this inserter sees the
  // memtable immutable and goes elsewhere, or the flush sees the count raised and waits.
  inflight_.fetch_add(1, std::memory_order_seq_cst);
  if (immutable_.load(std::memory_order_seq_cst)) {
    end_insert();
    return false;
  }
  return true;
}

void MemTable::end_insert() {
  if (inflight_.fetch_sub(1, std::memory_order_seq_cst) == 1 && immutable_.load(std::memory_order_seq_cst)) {
    inflight_.notify_all();
  }
}

void MemTable::wait_for_inserters() const {
  while (true) {
    uint32_t n = inflight_.load(std::memory_order_seq_cst);
    if (n == 0) return;
    inflight_.wait(n, std::memory_order_seq_cst);
  }
}

}  // namespace corvane::engine

#pragma once
// Lock-free skip list of memtable entries in entry order. Any number of threads insert while
// any number of readers walk; links are published only by compare-and-swap on successor
// pointers, level 0 first, so a reader that reaches a node sees it fully built. Nodes are never
// removed; their memory belongs to the memtable's arena.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/mem/arena.h"
#include "engine/mem/internal_key.h"

namespace corvane::engine {

inline constexpr int kMaxHeight = 12;

// The first 8 bytes of a user key as a big-endian number, zero-padded. Two keys whose prefixes
// differ order as their prefixes do; equal prefixes need the full comparison.
inline uint64_t user_key_prefix(std::string_view key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
  } else if (!key.empty()) {
    std::memcpy(&v, key.data(), key.size());
  }
  return __builtin_bswap64(v);
}

// One entry. A search step reads one cache line: the nodes are 64-byte aligned and the order
// fields (key prefix, sequence, key location, type) come first, followed by the successors of
// the lowest levels. Layout: 32-byte header, `height` successor pointers, value pointer and
// length; the key and value bytes follow the node.
class SkipNode {
 public:
  std::string_view user_key() const { return {key_, key_len_}; }
  std::string_view value() const { return {tail()->data, tail()->size}; }
  uint64_t sequence() const { return seq_; }
  ValueType type() const { return static_cast<ValueType>(type_); }
  int height() const { return static_cast<int>(height_); }
  // The next entry in order (level 0), or null at the end.
  const SkipNode* next() const { return links()[0].load(std::memory_order_acquire); }

  // Bytes a node of this height occupies.
  static size_t size_for(int height) { return kHeader + sizeof(void*) * height + sizeof(Tail); }
  // Alignment of a node: tall nodes are rare and searched through most, a cache line apiece.
  static constexpr size_t kAlign = 64;

 private:
  friend class SkipList;
  friend int node_order(const SkipNode* a, const SkipNode* b);
  struct Tail {
    const char* data;
    uint64_t size;
  };
  static constexpr size_t kHeader = 32;

  std::atomic<SkipNode*>* links() const {
    return reinterpret_cast<std::atomic<SkipNode*>*>(reinterpret_cast<char*>(const_cast<SkipNode*>(this)) + kHeader);
  }
  const Tail* tail() const {
    return reinterpret_cast<const Tail*>(reinterpret_cast<const char*>(this) + kHeader + sizeof(void*) * height_);
  }
  SkipNode* succ(int level) const { return links()[level].load(std::memory_order_acquire); }

  uint64_t prefix_;
  uint64_t seq_;
  const char* key_;
  uint32_t key_len_;
  uint8_t type_;
  uint8_t height_;
};
static_assert(sizeof(SkipNode) == 32, "node header is 32 bytes");

// Negative when (key, prefix, seq, type) of a sorts before b's; the prefix settles most pairs
// without reading the key bytes.
inline int entry_order_prefixed(uint64_t pa, std::string_view ka, uint64_t sa, uint8_t ta, uint64_t pb,
                                std::string_view kb, uint64_t sb, uint8_t tb) {
  if (pa != pb) return pa < pb ? -1 : 1;
  return entry_order(ka, sa, ta, kb, sb, tb);
}

// Negative when node a sorts before b.
inline int node_order(const SkipNode* a, const SkipNode* b) {
  return entry_order_prefixed(a->prefix_, a->user_key(), a->seq_, a->type_, b->prefix_, b->user_key(), b->seq_,
                              b->type_);
}

class SkipList {
 public:
  explicit SkipList(Arena* arena);

  // Draws a node height: 1 to 12, each further level with probability about 1/4.
  int random_height();
  // Builds a node in memory of size_for(height) bytes (aligned to 8; kAlign keeps a search
  // step on one cache line). Keys are at most 4 GiB.
  static SkipNode* init_node(char* mem, int height, std::string_view key, std::string_view value, uint64_t seq,
                             ValueType type);
  // Links a built node. Entries must be distinct in entry order.
  void insert(SkipNode* node);

  const SkipNode* first() const { return head_->succ(0); }
  // First entry whose user key is not less than key.
  const SkipNode* seek_user_key(std::string_view key) const;
  // First entry not less than (key, seq, type) in entry order.
  const SkipNode* seek(std::string_view key, uint64_t seq, ValueType type) const;
  const SkipNode* last() const;
  int max_height() const { return static_cast<int>(max_height_.load(std::memory_order_acquire)); }

 private:
  // a is a linked entry or the head.
  bool less(const SkipNode* a, const SkipNode* b) const { return a == head_ || node_order(a, b) < 0; }

  // Fields that concurrent inserters write sit on cache lines of their own.
  SkipNode* head_;
  alignas(64) std::atomic<uint64_t> max_height_{1};
  // The last entry of each level as last seen by an inserter that linked at the end of that
  // level. Only a starting point: every use is checked.
  alignas(64) std::atomic<SkipNode*> hints_[kMaxHeight];
};

}  // namespace corvane::engine

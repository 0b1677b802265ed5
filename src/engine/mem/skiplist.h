#pragma once
// Lock-free skip list of memtable entries in entry order. Any number of threads insert while
// any number of readers walk; links are published only by compare-and-swap on successor
// pointers, level 0 first, so a reader that reaches a node sees it fully built. Nodes are never
// removed; their memory belongs to the memtable's arena.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/mem/arena.h"
#include "engine/mem/internal_key.h"

namespace corvane::engine {

inline constexpr int kMaxHeight = 12;

// One entry. 64 bytes followed by `height` successor pointers.
class SkipNode {
 public:
  std::string_view user_key() const { return {key_, key_len_}; }
  std::string_view value() const { return {value_, value_len_}; }
  uint64_t sequence() const { return seq_; }
  ValueType type() const { return static_cast<ValueType>(type_); }
  int height() const { return static_cast<int>(height_); }
  // The next entry in order (level 0), or null at the end.
  const SkipNode* next() const { return next_[0].load(std::memory_order_acquire); }

  static size_t size_for(int height) { return sizeof(SkipNode) + sizeof(void*) * height; }

 private:
  friend class SkipList;
  SkipNode* succ(int level) const { return next_[level].load(std::memory_order_acquire); }

  const char* value_;
  uint64_t value_len_;
  uint64_t height_;
  std::atomic<SkipNode*>* next_;
  const char* key_;
  uint64_t key_len_;
  uint64_t seq_;
  uint8_t type_;
};
static_assert(sizeof(SkipNode) == 64, "node header is 64 bytes");

// Negative when node a sorts before b.
inline int node_order(const SkipNode* a, const SkipNode* b) {
  return entry_order(a->user_key(), a->sequence(), static_cast<uint8_t>(a->type()), b->user_key(), b->sequence(),
                     static_cast<uint8_t>(b->type()));
}

class SkipList {
 public:
  explicit SkipList(Arena* arena);

  // Draws a node height: 1 to 12, each further level with probability about 1/4.
  int random_height();
  // Builds a node in memory of size_for(height) bytes (aligned to 8).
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
  bool less(const SkipNode* a, const SkipNode* b) const { return a == head_ || node_order(a, b) < 0; }

  // Fields that concurrent inserters write sit on cache lines of their own.
  SkipNode* head_;
  alignas(64) std::atomic<uint64_t> max_height_{1};
  // The node most recently linked at each level. Only a starting point: every use is checked.
  alignas(64) std::atomic<SkipNode*> hints_[kMaxHeight];
  alignas(64) std::atomic<uint32_t> rnd_;
};

}  // namespace corvane::engine

#include "engine/mem/skiplist.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

namespace corvane::engine {
namespace {

// Heights are drawn from a per-thread xorshift state, so concurrent inserters share no
// cache line for it.
uint32_t& height_state() {
  thread_local uint32_t state = [] {
    uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    return seed == 0 ? 1u : seed;
  }();
  return state;
}

}  // namespace

SkipList::SkipList(Arena* arena) {
  char* mem = arena->allocate(SkipNode::size_for(kMaxHeight), SkipNode::kAlign);
  head_ = init_node(mem, kMaxHeight, {}, {}, 0, ValueType::Put);
  for (auto& h : hints_) h.store(head_, std::memory_order_relaxed);
}

SkipNode* SkipList::init_node(char* mem, int height, std::string_view key, std::string_view value, uint64_t seq,
                              ValueType type) {
  if (key.size() > UINT32_MAX) {
    std::fprintf(stderr, "memtable: key of %zu bytes is too long\n", key.size());
    std::abort();
  }
  auto* n = reinterpret_cast<SkipNode*>(mem);
  n->prefix_ = user_key_prefix(key);
  n->seq_ = seq;
  n->key_ = key.data();
  n->key_len_ = static_cast<uint32_t>(key.size());
  n->type_ = static_cast<uint8_t>(type);
  n->height_ = static_cast<uint8_t>(height);
  std::atomic<SkipNode*>* links = n->links();
  for (int i = 0; i < height; ++i) new (&links[i]) std::atomic<SkipNode*>(nullptr);
  new (const_cast<SkipNode::Tail*>(n->tail())) SkipNode::Tail{value.data(), value.size()};
  return n;
}

int SkipList::random_height() {
  uint32_t& state = height_state();
  uint32_t x = state;
  int h = 1;
  while (h < kMaxHeight) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x > 0x3FFFFFFEu) break;
    ++h;
  }
  state = x;
  return h;
}

void SkipList::insert(SkipNode* x) {
  const int h = x->height();
  std::atomic<SkipNode*>* xl = x->links();
  // Ascending keys of height 1 link after the last entry with one compare-and-swap.
  if (h == 1) {
    SkipNode* p = hints_[0].load(std::memory_order_acquire);
    if (less(p, x)) {
      SkipNode* s = p->succ(0);
      if (s == nullptr || !less(s, x)) {
        xl[0].store(s, std::memory_order_relaxed);
        if (p->links()[0].compare_exchange_strong(s, x, std::memory_order_release, std::memory_order_relaxed)) {
          if (s == nullptr) hints_[0].store(x, std::memory_order_release);
          return;
        }
      }
    }
  }
  uint64_t H = max_height_.load(std::memory_order_acquire);
  while (H < static_cast<uint64_t>(h) &&
         !max_height_.compare_exchange_weak(H, static_cast<uint64_t>(h), std::memory_order_acq_rel)) {
  }
  if (H < static_cast<uint64_t>(h)) H = static_cast<uint64_t>(h);
  const int top = static_cast<int>(H);

  // Where the descent starts: behind the last entry of the new entry's top level when the new
  // entry sorts after it (ascending keys skip the upper levels), else behind the last entry of
  // the list's top level, else at the head.
  SkipNode* node = head_;
  int start = top - 1;
  SkipNode* hint = hints_[h - 1].load(std::memory_order_acquire);
  if (hint != head_ && less(hint, x)) {
    node = hint;
    start = h - 1;
  } else if (top > h) {
    hint = hints_[top - 1].load(std::memory_order_acquire);
    if (hint != head_ && less(hint, x)) node = hint;
  }
  SkipNode* preds[kMaxHeight];
  for (int level = start; level >= 0; --level) {
    SkipNode* next = node->succ(level);
    while (next != nullptr && node_order(next, x) < 0) {
      node = next;
      next = node->succ(level);
    }
    preds[level] = node;
  }
  // Levels at whose end the entry was linked; their hints move to it once it is fully linked.
  uint32_t at_end = 0;
  for (int level = 0; level < h; ++level) {
    SkipNode* pred = preds[level];
    while (true) {
      SkipNode* next = pred->succ(level);
      while (next != nullptr && node_order(next, x) < 0) {
        pred = next;
        next = pred->succ(level);
      }
      xl[level].store(next, std::memory_order_relaxed);
      if (pred->links()[level].compare_exchange_strong(next, x, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
        if (next == nullptr) at_end |= 1u << level;
        break;
      }
    }
  }
  for (int level = 0; level < h; ++level) {
    if (at_end & (1u << level)) hints_[level].store(x, std::memory_order_release);
  }
}

const SkipNode* SkipList::seek_user_key(std::string_view key) const {
  const uint64_t prefix = user_key_prefix(key);
  const SkipNode* node = head_;
  for (int level = max_height() - 1; level >= 0; --level) {
    const SkipNode* next = node->succ(level);
    while (next != nullptr &&
           (next->prefix_ != prefix ? next->prefix_ < prefix : next->user_key().compare(key) < 0)) {
      node = next;
      next = node->succ(level);
    }
  }
  return node->succ(0);
}

const SkipNode* SkipList::seek(std::string_view key, uint64_t seq, ValueType type) const {
  const uint64_t prefix = user_key_prefix(key);
  const SkipNode* node = head_;
  const auto t = static_cast<uint8_t>(type);
  for (int level = max_height() - 1; level >= 0; --level) {
    const SkipNode* next = node->succ(level);
    while (next != nullptr &&
           entry_order_prefixed(next->prefix_, next->user_key(), next->seq_, next->type_, prefix, key, seq, t) < 0) {
      node = next;
      next = node->succ(level);
    }
  }
  return node->succ(0);
}

const SkipNode* SkipList::last() const {
  const SkipNode* node = head_;
  for (int level = max_height() - 1; level >= 0; --level) {
    const SkipNode* next = node->succ(level);
    while (next != nullptr) {
      node = next;
      next = node->succ(level);
    }
  }
  return node == head_ ? nullptr : node;
}

}  // namespace corvane::engine

#include "engine/mem/skiplist.h"

#include <new>
#include <random>

namespace corvane::engine {

SkipList::SkipList(Arena* arena) {
  char* mem = arena->allocate(SkipNode::size_for(kMaxHeight), 8);
  head_ = init_node(mem, kMaxHeight, {}, {}, 0, ValueType::Put);
  for (auto& h : hints_) h.store(head_, std::memory_order_relaxed);
  thread_local std::mt19937 gen{std::random_device{}()};
  uint32_t seed = static_cast<uint32_t>(gen());
  rnd_.store(seed == 0 ? 1 : seed, std::memory_order_relaxed);
}

SkipNode* SkipList::init_node(char* mem, int height, std::string_view key, std::string_view value, uint64_t seq,
                              ValueType type) {
  auto* n = reinterpret_cast<SkipNode*>(mem);
  n->value_ = value.data();
  n->value_len_ = value.size();
  n->height_ = static_cast<uint64_t>(height);
  n->next_ = reinterpret_cast<std::atomic<SkipNode*>*>(mem + sizeof(SkipNode));
  for (int i = 0; i < height; ++i) new (&n->next_[i]) std::atomic<SkipNode*>(nullptr);
  n->key_ = key.data();
  n->key_len_ = key.size();
  n->seq_ = seq;
  n->type_ = static_cast<uint8_t>(type);
  return n;
}

int SkipList::random_height() {
  uint32_t x = rnd_.load(std::memory_order_relaxed);
  int h = 1;
  while (h < kMaxHeight) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x > 0x3FFFFFFEu) break;
    ++h;
  }
  rnd_.store(x, std::memory_order_relaxed);
  return h;
}

void SkipList::insert(SkipNode* x) {
  const int h = x->height();
  // Ascending keys of height 1 link after the last inserted entry with one compare-and-swap.
  if (h == 1) {
    SkipNode* p = hints_[0].load(std::memory_order_acquire);
    if (less(p, x)) {
      SkipNode* s = p->succ(0);
      if (s == nullptr || !less(s, x)) {
        x->next_[0].store(s, std::memory_order_relaxed);
        if (p->next_[0].compare_exchange_strong(s, x, std::memory_order_release, std::memory_order_relaxed)) {
          hints_[0].store(x, std::memory_order_release);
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

  SkipNode* node = head_;
  SkipNode* hint = hints_[top - 1].load(std::memory_order_acquire);
  if (hint != head_ && hint->height() >= top && less(hint, x)) node = hint;
  SkipNode* preds[kMaxHeight];
  for (int level = top - 1; level >= 0; --level) {
    SkipNode* next = node->succ(level);
    while (next != nullptr && less(next, x)) {
      node = next;
      next = node->succ(level);
    }
    preds[level] = node;
  }
  for (int level = 0; level < h; ++level) {
    SkipNode* pred = preds[level];
    while (true) {
      SkipNode* next = pred->succ(level);
      while (next != nullptr && less(next, x)) {
        pred = next;
        next = pred->succ(level);
      }
      x->next_[level].store(next, std::memory_order_relaxed);
      if (pred->next_[level].compare_exchange_strong(next, x, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
        break;
      }
    }
  }
  for (int level = 0; level < h; ++level) hints_[level].store(x, std::memory_order_release);
}

const SkipNode* SkipList::seek_user_key(std::string_view key) const {
  const SkipNode* node = head_;
  for (int level = max_height() - 1; level >= 0; --level) {
    const SkipNode* next = node->succ(level);
    while (next != nullptr && next->user_key().compare(key) < 0) {
      node = next;
      next = node->succ(level);
    }
  }
  return node->succ(0);
}

const SkipNode* SkipList::seek(std::string_view key, uint64_t seq, ValueType type) const {
  const SkipNode* node = head_;
  const auto t = static_cast<uint8_t>(type);
  for (int level = max_height() - 1; level >= 0; --level) {
    const SkipNode* next = node->succ(level);
    while (next != nullptr &&
           entry_order(next->user_key(), next->sequence(), static_cast<uint8_t>(next->type()), key, seq, t) < 0) {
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

#include "raft/sim/linearizability.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

namespace corvane::raft::sim {

namespace {

struct Entry {
  bool is_call = false;
  size_t op = 0;
  uint64_t time = 0;
  Entry* match = nullptr;  // call <-> return
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

// Applies `op` to the register state; false when the observed output
// contradicts the state.
bool step(const Op& op, const std::string& state, std::string* next) {
  switch (op.kind) {
    case OpKind::Read:
      *next = state;
      return !op.output || *op.output == state;
    case OpKind::Write:
      *next = op.value;
      return true;
    case OpKind::Cas: {
      bool hit = state == op.value;
      *next = hit ? op.new_value : state;
      if (!op.output) return true;
      return hit ? *op.output == "ok" : *op.output == "fail";
    }
  }
  return false;
}

struct CacheKey {
  std::vector<uint64_t> bits;
  std::string state;
  bool operator==(const CacheKey&) const = default;
};
struct CacheHash {
  size_t operator()(const CacheKey& k) const {
    size_t h = std::hash<std::string>()(k.state);
    for (uint64_t b : k.bits) h = h * 1000003u ^ std::hash<uint64_t>()(b);
    return h;
  }
};

void lift(Entry* call) {
  call->prev->next = call->next;
  if (call->next) call->next->prev = call->prev;
  Entry* r = call->match;
  r->prev->next = r->next;
  if (r->next) r->next->prev = r->prev;
}

void unlift(Entry* call) {
  Entry* r = call->match;
  r->prev->next = r;
  if (r->next) r->next->prev = r;
  call->prev->next = call;
  if (call->next) call->next->prev = call;
}

}  // namespace

bool check_register(const std::vector<Op>& ops) {
  const size_t n = ops.size();
  if (n == 0) return true;
  std::vector<Entry> entries(2 * n);
  std::vector<Entry*> order;
  order.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    Entry* c = &entries[2 * i];
    Entry* r = &entries[2 * i + 1];
    c->is_call = true;
    c->op = r->op = i;
    c->time = ops[i].call;
    r->time = ops[i].ret;
    c->match = r;
    r->match = c;
    order.push_back(c);
    order.push_back(r);
  }
  // Calls sort before returns at equal times: such ops count as overlapping.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->time != b->time) return a->time < b->time;
    if (a->is_call != b->is_call) return a->is_call;
    return a->op < b->op;
  });
  Entry head;
  Entry* prev = &head;
  for (Entry* e : order) {
    prev->next = e;
    e->prev = prev;
    prev = e;
  }
  prev->next = nullptr;

  std::vector<uint64_t> bits((n + 63) / 64, 0);
  std::unordered_set<CacheKey, CacheHash> cache;
  std::vector<std::pair<Entry*, std::string>> stack;
  std::string state;
  Entry* e = head.next;
  while (head.next) {
    if (e && e->is_call) {
      std::string next;
      if (step(ops[e->op], state, &next)) {
        auto nb = bits;
        nb[e->op / 64] |= 1ull << (e->op % 64);
        CacheKey key{nb, next};
        if (cache.insert(std::move(key)).second) {
          stack.emplace_back(e, state);
          state = std::move(next);
          bits = std::move(nb);
          lift(e);
          e = head.next;
          continue;
        }
      }
      e = e->next;
    } else {
      // A return whose call could not be linearized before it: backtrack.
      if (stack.empty()) return false;
      auto [call, st] = std::move(stack.back());
      stack.pop_back();
      state = std::move(st);
      bits[call->op / 64] &= ~(1ull << (call->op % 64));
      unlift(call);
      e = call->next;
    }
  }
  return true;
}

CheckResult check_history(const std::vector<Op>& ops) {
  std::map<std::string, std::vector<Op>> by_key;
  for (const auto& op : ops) by_key[op.key].push_back(op);
  for (const auto& [key, list] : by_key) {
    if (!check_register(list)) {
      return CheckResult{false, fmt::format("key '{}' ({} ops) is not linearizable", key, list.size())};
    }
  }
  return CheckResult{};
}

}  // namespace corvane::raft::sim

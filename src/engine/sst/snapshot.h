#pragma once
// The registry of held snapshots: sequences that readers have asked the database to keep
// readable, with a count per sequence so that taking one twice needs two releases.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::engine {

class SnapshotList {
 public:
  void acquire(uint64_t sequence) {
    std::lock_guard lock(mu_);
    ++held_[sequence];
  }
  void release(uint64_t sequence) {
    std::lock_guard lock(mu_);
    auto it = held_.find(sequence);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
  }
  // The smallest held sequence, or 2^64 - 1 when none is held.
  uint64_t oldest() const {
    std::lock_guard lock(mu_);
    return held_.empty() ? UINT64_MAX : held_.begin()->first;
  }
  std::vector<uint64_t> sequences() const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    out.reserve(held_.size());
    for (const auto& [s, n] : held_) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, uint64_t> held_;
};

}  // namespace corvane::engine

#include "raft/quorum.h"

namespace corvane::raft {

uint64_t quorum_of(const RaftConfig& c) {
  uint64_t v = 0;
  for (const auto& p : c.peers)
    if (!c.learners.count(p.id)) ++v;
  if (c.peers.empty()) return 1;
  return v / 2 + 1;
}

uint64_t count_voters(const RaftConfig& c, uint64_t self, const std::function<bool(uint64_t)>& yes) {
  uint64_t n = (!c.learners.count(self) && yes(self)) ? 1 : 0;
  for (const auto& p : c.peers)
    if (p.id != self && !c.learners.count(p.id) && yes(p.id)) ++n;
  return n;
}

}  // namespace corvane::raft

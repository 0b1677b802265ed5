// In-memory Raft log: the entries after the base (snapshot or compaction)
// point, position 0 holding the base entry. A shared byte counter mirrors the
// payload byte total for readers outside the node's task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "raft/types.h"

namespace corvane::raft {

class RaftLog {
 public:
  // Highest index append hands out and restore accepts as a base.
  static constexpr uint64_t kMaxIndex = 0xbffffffffffffffdull;

  RaftLog();  // base 0, term 0, byte total 0, fresh shared counter
  static RaftLog restore(uint64_t snapshot_index, uint64_t snapshot_term, std::vector<LogEntry> entries);

  // Appends (term, data) after the last entry. Returns (accepted, index);
  // refused when the last index is above kMaxIndex - 1.
  std::pair<bool, uint64_t> append(uint64_t term, std::string data);
  // Copies of at most `max` entries from `start`; empty outside the held range.
  std::vector<LogEntry> entries(uint64_t start, uint64_t max) const;
  // Makes (index, term) the new base, dropping everything before.
  void compact(uint64_t index, uint64_t term);
  // Back to base 0 and no entries; the shared counter keeps its identity.
  void reset();
  // Keeps entries up to and including `index`.
  void truncate_after(uint64_t index);
  // Moves the base to an installed snapshot point.
  void install_snapshot(uint64_t index, uint64_t term);
  // The follower's conditional append of a leader's entries.
  bool try_append(uint64_t prev_log_index, uint64_t prev_log_term, std::vector<LogEntry> entries);

  uint64_t snapshot_index() const { return entries_.front().index; }
  uint64_t snapshot_term() const { return entries_.front().term; }
  uint64_t last_index() const { return entries_.back().index; }
  uint64_t last_term() const { return entries_.back().term; }
  std::optional<uint64_t> term_at(uint64_t index) const;
  const LogEntry* at(uint64_t index) const;
  uint64_t byte_total() const { return bytes_; }
  size_t len() const { return entries_.size(); }
  std::shared_ptr<std::atomic<uint64_t>> shared_bytes() const { return shared_; }

 private:
  void recount();
  void drop_from(size_t pos);  // drops positions pos.. and their bytes
  std::vector<LogEntry> entries_;
  uint64_t bytes_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> shared_;
};

}  // namespace corvane::raft

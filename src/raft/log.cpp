#include "raft/log.h"

#include <spdlog/spdlog.h>

namespace corvane::raft {

RaftLog::RaftLog() : shared_(std::make_shared<std::atomic<uint64_t>>(0)) {
  entries_.push_back(LogEntry{"", 0, 0});
}

RaftLog RaftLog::restore(uint64_t snapshot_index, uint64_t snapshot_term, std::vector<LogEntry> entries) {
  if (snapshot_index > kMaxIndex) {
    spdlog::error(
        "[raft] refusing to restore out-of-range snapshot_index {} (term {}, {} entries) — treating as corrupt "
        "manifest and resetting to an empty log",
        snapshot_index, snapshot_term, entries.size());
    return RaftLog();
  }
  RaftLog log;
  log.entries_.clear();
  log.entries_.reserve(entries.size() + 1);
  log.entries_.push_back(LogEntry{"", snapshot_term, snapshot_index});
  for (auto& e : entries) log.entries_.push_back(std::move(e));
  log.recount();
  return log;
}

std::pair<bool, uint64_t> RaftLog::append(uint64_t term, std::string data) {
  uint64_t last = last_index();
  if (last > kMaxIndex - 1) {
    spdlog::error(
        "[raft] refusing to append entry (term {}): log index space is exhausted/poisoned (last_index={}); "
        "rejecting append to avoid overflowing or wrapping the Raft index sequence",
        term, last);
    return {false, last + 1};
  }
  bytes_ += data.size();
  shared_->fetch_add(data.size());
  entries_.push_back(LogEntry{std::move(data), term, last + 1});
  return {true, last + 1};
}

std::vector<LogEntry> RaftLog::entries(uint64_t start, uint64_t max) const {
  std::vector<LogEntry> out;
  uint64_t base = snapshot_index();
  if (start < base) return out;
  uint64_t offset = start - base;
  if (offset >= entries_.size()) return out;
  uint64_t end = entries_.size();
  if (max < end - offset) end = offset + max;
  out.reserve(end - offset);
  for (uint64_t i = offset; i < end; ++i) out.push_back(entries_[i]);
  return out;
}

void RaftLog::compact(uint64_t index, uint64_t term) {
  uint64_t base = snapshot_index();
  if (index <= base) return;
  uint64_t pos = index - base;
  std::vector<LogEntry> next;
  if (pos < entries_.size()) {
    next.reserve(entries_.size() - pos);
    next.push_back(LogEntry{"", term, index});
    for (uint64_t i = pos + 1; i < entries_.size(); ++i) next.push_back(std::move(entries_[i]));
  } else {
    next.push_back(LogEntry{"", term, index});
  }
  entries_ = std::move(next);
  recount();
}

void RaftLog::reset() {
  entries_.clear();
  entries_.push_back(LogEntry{"", 0, 0});
  recount();
}

void RaftLog::truncate_after(uint64_t index) {
  if (index < snapshot_index() || index >= last_index()) return;
  drop_from(index - snapshot_index() + 1);
}

void RaftLog::drop_from(size_t pos) {
  uint64_t dropped = 0;
  for (size_t i = pos; i < entries_.size(); ++i) dropped += entries_[i].data.size();
  entries_.resize(pos);
  bytes_ -= dropped;
  shared_->store(bytes_);
}

void RaftLog::install_snapshot(uint64_t index, uint64_t term) {
  if (index <= snapshot_index()) return;
  auto t = term_at(index);
  if (t && *t == term) {
    compact(index, term);
    return;
  }
  entries_.clear();
  entries_.push_back(LogEntry{"", term, index});
  recount();
}

std::optional<uint64_t> RaftLog::term_at(uint64_t index) const {
  uint64_t base = snapshot_index();
  if (index < base) return std::nullopt;
  uint64_t pos = index - base;
  if (pos >= entries_.size()) return std::nullopt;
  return entries_[pos].term;
}

const LogEntry* RaftLog::at(uint64_t index) const {
  uint64_t base = snapshot_index();
  if (index < base || index - base >= entries_.size()) return nullptr;
  return &entries_[index - base];
}

bool RaftLog::try_append(uint64_t prev_log_index, uint64_t prev_log_term, std::vector<LogEntry> incoming) {
  uint64_t base = snapshot_index();
  bool match = false;
  if (prev_log_index == base) {
    match = prev_log_term == snapshot_term();
  } else if (prev_log_index > base) {
    auto t = term_at(prev_log_index);
    match = t && *t == prev_log_term;
  }
  if (!match) return false;
  for (size_t k = 0; k < incoming.size(); ++k) {
    if (incoming[k].index != prev_log_index + 1 + k || incoming[k].index <= base) return false;
  }
  // The byte total follows the entries dropped and added, so a request costs
  // time in its own size rather than in the length of the log.
  for (auto& e : incoming) {
    if (e.index <= last_index()) {
      uint64_t pos = e.index - base;
      if (entries_[pos].term == e.term) continue;
      drop_from(pos);
    }
    bytes_ += e.data.size();
    entries_.push_back(std::move(e));
  }
  shared_->store(bytes_);
  return true;
}

void RaftLog::recount() {
  uint64_t total = 0;
  for (const auto& e : entries_) total += e.data.size();
  bytes_ = total;
  shared_->store(total);
}

}  // namespace corvane::raft

#pragma once
// Binds the Raft core's WAL interface (raft/interfaces.h) to RaftWal.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raft/interfaces.h"
#include "raft/node.h"
#include "raft/wal/raft_wal.h"

namespace corvane::raft::wal {

class RaftWalAdapter final : public corvane::raft::RaftWal {
 public:
  explicit RaftWalAdapter(std::shared_ptr<wal::RaftWal> wal) : wal_(std::move(wal)) {}

  Result<uint64_t> append_entries(uint64_t shard_id, std::span<const corvane::raft::LogEntry> entries) override {
    std::vector<EntryView> views;
    views.reserve(entries.size());
    for (const auto& e : entries) views.push_back(EntryView{e.term, e.index, e.data});
    return wal_->append_entries(shard_id, std::span<const EntryView>(views)).to_result();
  }
  Result<uint64_t> append_hard_state(uint64_t shard_id, const corvane::raft::HardState& hs) override {
    return wal_->append_hard_state(shard_id, HardState{hs.term, hs.vote}).to_result();
  }
  uint64_t submit() override { return wal_->submit(); }
  Status wait_durable(uint64_t seq) override { return wal_->wait_durable(seq).to_status(); }
  void notify_durable(uint64_t seq, std::function<void(Status)> done) override {
    wal_->notify_durable(seq, [done = std::move(done)](engine::DbStatus st) { done(st.to_status()); });
  }
  void maybe_rotate() override { wal_->maybe_rotate(); }
  Status append_commit_record(uint64_t shard_id, uint64_t commit_index) override {
    return wal_->persist_commit_index(shard_id, commit_index).to_status();
  }
  Status persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term) override {
    return wal_->persist_truncate(shard_id, index, term).to_status();
  }
  bool writer_dead() const override { return wal_->writer_dead(); }

  const std::shared_ptr<wal::RaftWal>& wal() const { return wal_; }

 private:
  std::shared_ptr<wal::RaftWal> wal_;
};

// A shard's replay in the form the Raft core starts from. The floor becomes the snapshot point.
// A replay with an index gap keeps the prefix and carries state_suspect, so the node opens
// state-suspect: no candidacy on that log, catch-up from a leader.
inline corvane::raft::ReplayedShard to_replayed_shard(const ShardReplay& r) {
  corvane::raft::ReplayedShard out;
  out.hard_state = corvane::raft::HardState{r.hard_state.term, r.hard_state.vote};
  out.snapshot_index = r.floor_index;
  out.snapshot_term = r.floor_term;
  out.commit_index = r.commit_index;
  out.state_suspect = r.state_suspect();
  out.entries.reserve(r.entries.size());
  for (const auto& e : r.entries) out.entries.push_back(corvane::raft::LogEntry{e.payload, e.term, e.index});
  return out;
}

// The start form of one shard out of a node's replay: an empty shard when the WAL holds nothing of it.
inline Result<corvane::raft::ReplayedShard> replayed_shard_for_core(const ReplayMap& replay, uint64_t shard_id) {
  auto it = replay.find(shard_id);
  if (it == replay.end()) return corvane::raft::ReplayedShard{};
  return to_replayed_shard(it->second);
}

// Opens and replays this WAL for start_raft_node_with_wal: the directory with an I/O thread
// unless no_fsync is set (no_fsync and no_io_thread together, as the core asks).
inline corvane::raft::WalOpener wal_opener(OpenOptions options = {}) {
  corvane::raft::WalOpener opener;
  opener.open = [options](const std::string& dir,
                          bool no_fsync) -> Result<std::shared_ptr<corvane::raft::RaftWal>> {
    auto wal = RaftWal::open(dir, no_fsync, no_fsync, options);
    if (!wal.ok()) return wal.error().to_status();
    return std::shared_ptr<corvane::raft::RaftWal>(std::make_shared<RaftWalAdapter>(std::move(*wal)));
  };
  opener.replay = [](corvane::raft::RaftWal& core_wal, uint64_t shard_id) -> Result<corvane::raft::ReplayedShard> {
    auto* adapter = dynamic_cast<RaftWalAdapter*>(&core_wal);
    if (adapter == nullptr) return absl::InvalidArgumentError("not a RaftWal opened by wal_opener");
    auto replay = adapter->wal()->replay();
    if (!replay.ok()) return replay.error().to_status();
    return replayed_shard_for_core(*replay, shard_id);
  };
  return opener;
}

}  // namespace corvane::raft::wal

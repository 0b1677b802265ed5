// The narrow interfaces the Raft core depends on: the Raft WAL, the group's
// state machine, the client side of the Raft RPCs, and the metrics sink.
// Real implementations (file WAL, DbSM, gRPC transport, the process metrics
// registry) and the simulator's implement the same interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "raft/types.h"
#include "util/status.h"

namespace corvane::raft {

// ---------------------------------------------------------------------------
// Raft WAL shared by the groups of a data node. Errors are Status values; an
// error with code kDataLoss is unrecoverable corruption. The durable-append
// sequence is: append (entries or a record) and keep the returned write
// sequence number; submit(); wait until that number is durable; maybe_rotate().
class RaftWal {
 public:
  virtual ~RaftWal() = default;
  // Stages the entries (non-empty, index order) of one group; returns the
  // write sequence number that covers them. Nothing reaches a file before
  // submit().
  virtual Result<uint64_t> append_entries(uint64_t shard_id, std::span<const LogEntry> entries) = 0;
  // Stages a hard-state record and remembers it as the group's latest.
  virtual Result<uint64_t> append_hard_state(uint64_t shard_id, const HardState& hs) = 0;
  // Hands everything staged to the writer; returns the sequence number that
  // covers it.
  virtual uint64_t submit() = 0;
  // Blocking wait until `seq` is durable or failed.
  virtual Status wait_durable(uint64_t seq) = 0;
  // Asynchronous form of wait_durable for tasks that must not block their
  // thread: `done` is called exactly once, from any thread, when `seq` is
  // durable (OK) or has failed.
  virtual void notify_durable(uint64_t seq, std::function<void(Status)> done) = 0;
  virtual void maybe_rotate() = 0;
  // Appends and submits a commit-index record without waiting for it.
  virtual Status append_commit_record(uint64_t shard_id, uint64_t commit_index) = 0;
  // Writes a truncate record for the group's prefix up to `index`.
  virtual Status persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term) = 0;
  // Set when the writer could not be re-established after an I/O error;
  // a restart of the data node is required.
  virtual bool writer_dead() const = 0;
};

// ---------------------------------------------------------------------------
// Apply outcome: opaque bytes handed unchanged to the proposer (empty is the
// plain acknowledgement).
using ApplyOutcome = std::string;

class FlushHandle {
 public:
  virtual ~FlushHandle() = default;
  virtual std::optional<uint64_t> flushed_index() = 0;
  virtual void force_flush() = 0;
};

class StateMachine {
 public:
  virtual ~StateMachine() = default;
  // Applies one committed entry. `done` is called exactly once, from any
  // thread, with the outcome or an error (the entry is then retried).
  virtual void apply(uint64_t index, uint64_t term, std::string payload,
                     std::function<void(Result<ApplyOutcome>)> done) = 0;
  // Write admission: none, or the refusal text (back-pressure).
  virtual std::optional<std::string> check_backpressure() { return std::nullopt; }
  virtual std::shared_ptr<FlushHandle> flush_handle() { return nullptr; }
  virtual std::optional<uint64_t> flushed_index() { return std::nullopt; }
  virtual void request_flush() {}
  // Snapshot image of the state machine, or none when it keeps no snapshots.
  virtual std::optional<std::string> snapshot() { return std::nullopt; }
  // Installs a snapshot image; false when unsupported or undecodable.
  virtual bool install_snapshot(uint64_t /*index*/, uint64_t /*term*/, const std::string& /*data*/) {
    return false;
  }
};

// ---------------------------------------------------------------------------
// Client side of the Raft RPCs of one group. Completions may run on any
// thread; a transport error is a non-OK status.
class RaftTransport {
 public:
  virtual ~RaftTransport() = default;
  virtual std::optional<std::string> peer_addr(uint64_t node_id) = 0;
  virtual void append_entries(uint64_t peer, AppendEntriesRequest req,
                              std::function<void(Result<AppendEntriesResponse>)> done) = 0;
  virtual void request_vote(uint64_t peer, RequestVoteRequest req,
                            std::function<void(Result<RequestVoteResponse>)> done) = 0;
  virtual void install_snapshot(uint64_t peer, InstallSnapshotRequest req,
                                std::function<void(Result<InstallSnapshotResponse>)> done) = 0;
  virtual void timeout_now(uint64_t peer, TimeoutNowRequest req,
                           std::function<void(Result<TimeoutNowResponse>)> done) = 0;
};

// ---------------------------------------------------------------------------
// The eight corvane_raft_* metric families; `node_id` is the label value.
class RaftMetrics {
 public:
  virtual ~RaftMetrics() = default;
  virtual void proposal(uint64_t node_id, bool accepted) = 0;
  virtual void set_commit_index(uint64_t node_id, uint64_t v) = 0;
  virtual void set_last_applied(uint64_t node_id, uint64_t v) = 0;
  virtual void leader_change(uint64_t node_id) = 0;
  virtual void set_is_leader(uint64_t node_id, bool leader) = 0;
  virtual void set_current_term(uint64_t node_id, uint64_t term) = 0;
  virtual void append_entries_sent(uint64_t node_id) = 0;
  virtual void election_started(uint64_t node_id) = 0;
};

// ---------------------------------------------------------------------------
// Optional hooks for tests and simulation: called synchronously inside the
// group's task.
class RaftObserver {
 public:
  virtual ~RaftObserver() = default;
  virtual void on_become_leader(uint64_t node_id, uint64_t term) {}
  virtual void on_commit(uint64_t node_id, uint64_t commit_index) {}
  virtual void on_apply(uint64_t node_id, uint64_t index, uint64_t term, const std::string& data) {}
};

}  // namespace corvane::raft

// Deterministic single-threaded simulator for Raft groups: a virtual clock
// and scheduler implementing Env, a network with per-link delay, loss,
// duplication, reordering and partitions, a WAL that loses un-synced records
// on a crash and can fail fsyncs, a register/CAS state machine whose reads go
// through the log, invariant checks and a client workload whose history the
// linearizability checker judges. One seed gives one bit-identical run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "raft/runtime_names.h"
#include "raft/interfaces.h"
#include "raft/node.h"
#include "raft/sim/linearizability.h"

namespace corvane::raft::sim {

// ---------------------------------------------------------------------------
class Scheduler {
 public:
  // Owner 0 never dies; other owners are node incarnations whose events are
  // dropped once they are killed.
  uint64_t schedule(Instant at, uint64_t owner, std::function<void()> fn);
  void cancel(uint64_t id);
  void kill(uint64_t owner) { dead_.insert(owner); }
  // Models a stalled event loop: the owner's events due before `until` run at `until`.
  void freeze(uint64_t owner, Instant until) { frozen_[owner] = until; }
  bool run_one();
  void run_until(Instant t);
  Instant now() const { return now_; }
  uint64_t events_run() const { return events_run_; }

 private:
  struct Ev {
    uint64_t owner;
    std::function<void()> fn;
  };
  std::map<std::pair<Instant, uint64_t>, Ev> q_;
  std::map<uint64_t, Instant> when_;
  std::set<uint64_t> dead_;
  std::map<uint64_t, Instant> frozen_;
  uint64_t seq_ = 0;
  uint64_t events_run_ = 0;
  Instant now_ = Instant{} + std::chrono::hours(1);
};

class SimEnv final : public Env {
 public:
  SimEnv(Scheduler* s, uint64_t owner, uint64_t seed) : s_(s), owner_(owner), rng_(seed) {}
  Instant now() const override { return s_->now(); }
  int64_t wall_unix_ms() const override;
  uint64_t random_u64() override { return rng_(); }
  void post(std::function<void()> fn) override { s_->schedule(s_->now(), owner_, std::move(fn)); }
  uint64_t schedule_at(Instant when, std::function<void()> fn) override {
    return s_->schedule(when, owner_, std::move(fn));
  }
  void cancel_timer(uint64_t id) override { s_->cancel(id); }
  uint64_t owner() const { return owner_; }

 private:
  Scheduler* s_;
  uint64_t owner_;
  std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------
// A node's disk: the production Raft WAL over an in-memory file system. Records are written when
// submitted and become durable only at a flush, which the simulator runs a short simulated time
// after a wait begins; a crash loses what was not flushed (keeping, at random, a torn part of it),
// and a flush can be made to fail. Replay is the production replay.
class SimWal final : public RaftWal {
 public:
  explicit SimWal(std::mt19937_64* rng);
  ~SimWal() override;
  void attach(std::shared_ptr<SimEnv> env) { env_ = std::move(env); }
  // Crash: the open WAL is dropped and everything not yet flushed is lost.
  void crash();
  // Opens the WAL when it is closed and replays the group's records (the only group on this
  // disk when none is named). Open and replay failures are in replay_status().
  ReplayedShard replay(std::optional<uint64_t> shard_id = std::nullopt);
  const Status& replay_status() const { return replay_status_; }
  // Test hook: replays from now on lose the entries after `index` and report the gap.
  void lose_entries_after(uint64_t index) { lose_after_ = index; }
  void set_fsync_failure_rate(double p) { fsync_fail_ = p; }
  void set_fail_next_sync(bool v) { fail_next_ = v; }
  uint64_t fsyncs() const;
  // Sizes of the entry runs appended so far, in order.
  const std::vector<size_t>& entry_runs() const { return entry_runs_; }

  Result<uint64_t> append_entries(uint64_t shard_id, std::span<const LogEntry> entries) override;
  Result<uint64_t> append_hard_state(uint64_t shard_id, const HardState& hs) override;
  uint64_t submit() override;
  Status wait_durable(uint64_t seq) override;
  void notify_durable(uint64_t seq, std::function<void(Status)> done) override;
  void maybe_rotate() override;
  Status append_commit_record(uint64_t shard_id, uint64_t commit_index) override;
  Status persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term) override;
  bool writer_dead() const override;

 private:
  struct Disk;
  Status ensure_open();
  // Flushes, failing the flush when the fault dice say so.
  void flush();
  std::mt19937_64* rng_;
  std::shared_ptr<SimEnv> env_;
  std::unique_ptr<Disk> disk_;
  uint64_t generation_ = 0;  // bumped at every crash: flushes scheduled before it are void
  Status replay_status_;
  std::vector<size_t> entry_runs_;
  double fsync_fail_ = 0;
  bool fail_next_ = false;
  std::optional<uint64_t> lose_after_;
};

// ---------------------------------------------------------------------------
// Register/CAS state machine. Payloads: "w <key> <value>", "r <key>",
// "c <key> <expected> <new>"; outcomes: "ok", the value read, "ok"/"fail".
class RegisterSM final : public StateMachine {
 public:
  void apply(uint64_t index, uint64_t term, std::string payload,
             std::function<void(Result<ApplyOutcome>)> done) override;
  void reset() { kv_.clear(); }
  const std::map<std::string, std::string>& state() const { return kv_; }

 private:
  std::map<std::string, std::string> kv_;
};

// ---------------------------------------------------------------------------
struct FaultOptions {
  uint64_t min_delay_ms = 1, max_delay_ms = 20;
  double drop = 0.0;       // per message
  double duplicate = 0.0;  // per request
  double fsync_failure = 0.0;
  bool partitions = true;
  bool crashes = true;
  bool drops = true;
  bool duplicates = true;
  bool delays = true;  // occasional long delays (reordering)
};

struct SimOptions {
  uint64_t seed = 1;
  int nodes = 3;
  int clients = 3;
  int keys = 3;
  uint64_t fault_ms = 20000;  // time with faults
  uint64_t quiet_ms = 8000;   // time without faults at the end
  FaultOptions faults;
  bool pre_vote = true;
  bool allow_double_vote = false;  // test-only fault in the node
  // Known-broken node variants (see TestingKnobs).
  bool repersist_held_entries = false;
  bool ack_before_durable = false;
  bool skip_vote_log_check = false;
  bool with_wal = true;
  bool process_metrics = false;  // report to the process registry instead of per-node sinks
  // Adjusts each node's configuration before it starts (tests).
  std::function<void(RaftConfig&)> tweak_config;
};

struct SimReport {
  std::vector<std::string> violations;  // invariant violations
  CheckResult linearizability;
  uint64_t ops_ok = 0;       // client ops with a known, successful outcome
  uint64_t ops_unknown = 0;
  uint64_t ops_refused = 0;
  uint64_t max_applied = 0;
  uint64_t leaders_elected = 0;
  uint64_t events = 0;
  std::string trace_digest;  // fingerprint of the run, for replay checks
};

class Cluster;

// Runs one seed: faults, then quiet, then the checks.
SimReport run_simulation(const SimOptions& opts);

// A group under simulation, usable by tests directly.
class Cluster : public RaftObserver {
 public:
  explicit Cluster(SimOptions opts);
  ~Cluster() override;

  void start(uint64_t id);
  void crash(uint64_t id);
  // Stalls the node's event loop for `ms` of simulated time.
  void stall(uint64_t id, uint64_t ms);
  bool up(uint64_t id) const;
  void partition(const std::set<uint64_t>& side);  // isolates `side` from the rest
  void heal();
  void run_for(uint64_t ms);
  std::optional<uint64_t> leader() const;  // a node that believes it leads (highest term)
  RaftHandle handle(uint64_t id) const;
  SimWal& wal(uint64_t id) { return *disks_.at(id); }
  RegisterSM& sm(uint64_t id) { return *sms_.at(id); }
  Scheduler& sched() { return sched_; }
  std::shared_ptr<SimEnv> client_env() { return client_env_; }
  const std::vector<uint64_t>& ids() const { return ids_; }
  std::vector<std::string>& violations() { return violations_; }
  std::mt19937_64& rng() { return rng_; }
  uint64_t leaders_elected() const { return leaders_elected_; }
  const std::map<uint64_t, std::pair<uint64_t, std::string>>& applied_log() const { return applied_; }
  uint64_t digest() const { return digest_; }
  // Sim time in ms since the start.
  uint64_t now_ms() const;

  // RaftObserver.
  void on_become_leader(uint64_t node_id, uint64_t term) override;
  void on_apply(uint64_t node_id, uint64_t index, uint64_t term, const std::string& data) override;

  // Network (used by the per-node transports).
  struct NodeSlot;
  void deliver(uint64_t from, uint64_t to, std::function<void(std::shared_ptr<NodeSlot>)> at_peer,
               std::function<void()> on_fail);
  bool link_up(uint64_t a, uint64_t b) const;
  std::shared_ptr<SimEnv> env_of(uint64_t id) const;
  FaultOptions& faults() { return opts_.faults; }
  std::shared_ptr<SimEnv> net_env() { return net_env_; }

 private:
  SimOptions opts_;
  Scheduler sched_;
  std::mt19937_64 rng_;
  std::vector<uint64_t> ids_;
  std::map<uint64_t, std::unique_ptr<SimWal>> disks_;
  std::map<uint64_t, std::shared_ptr<RegisterSM>> sms_;
  std::map<uint64_t, std::shared_ptr<NodeSlot>> slots_;
  std::set<uint64_t> side_;  // current partition side (empty: healed)
  std::shared_ptr<SimEnv> client_env_;
  std::shared_ptr<SimEnv> net_env_;
  uint64_t next_owner_ = 1;
  std::map<uint64_t, uint64_t> leader_of_term_;
  std::map<uint64_t, std::pair<uint64_t, std::string>> applied_;  // index -> (term, data)
  std::map<uint64_t, uint64_t> last_applied_;                     // node -> last index applied
  std::vector<std::string> violations_;
  uint64_t leaders_elected_ = 0;
  uint64_t digest_ = 1469598103934665603ull;
};

}  // namespace corvane::raft::sim

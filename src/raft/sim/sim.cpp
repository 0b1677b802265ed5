#include "raft/sim/sim.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "absl/strings/str_split.h"
#include "io/fault_file_system.h"
#include "raft/metrics.h"
#include "raft/sim/mem_file_system.h"
#include "raft/wal/raft_wal_adapter.h"

namespace corvane::raft::sim {

// ---------------------------------------------------------------------------
uint64_t Scheduler::schedule(Instant at, uint64_t owner, std::function<void()> fn) {
  if (at < now_) at = now_;
  uint64_t id = ++seq_;
  q_.emplace(std::make_pair(at, id), Ev{owner, std::move(fn)});
  when_[id] = at;
  return id;
}

void Scheduler::cancel(uint64_t id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  q_.erase(std::make_pair(it->second, id));
  when_.erase(it);
}

bool Scheduler::run_one() {
  while (!q_.empty()) {
    auto it = q_.begin();
    now_ = std::max(now_, it->first.first);
    Ev ev = std::move(it->second);
    when_.erase(it->first.second);
    q_.erase(it);
    if (ev.owner != 0 && dead_.count(ev.owner)) continue;
    if (auto f = frozen_.find(ev.owner); f != frozen_.end()) {
      if (now_ < f->second) {
        uint64_t id = ++seq_;
        when_[id] = f->second;
        q_.emplace(std::make_pair(f->second, id), std::move(ev));
        continue;
      }
      frozen_.erase(f);
    }
    ++events_run_;
    ev.fn();
    return true;
  }
  return false;
}

void Scheduler::run_until(Instant t) {
  while (!q_.empty() && q_.begin()->first.first <= t) run_one();
  if (now_ < t) now_ = t;
}

int64_t SimEnv::wall_unix_ms() const {
  return 1700000000000 + std::chrono::duration_cast<Millis>(s_->now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
namespace {
constexpr const char* kSimWalDir = "/sim/raft-wal";
}  // namespace

struct SimWal::Disk {
  MemFileSystem mem;
  io::FaultFileSystem faults{&mem};
  std::shared_ptr<wal::RaftWalAdapter> wal;  // none while closed
};

SimWal::SimWal(std::mt19937_64* rng) : rng_(rng), disk_(std::make_unique<Disk>()) {}
SimWal::~SimWal() = default;

Status SimWal::ensure_open() {
  if (disk_->wal) return absl::OkStatus();
  wal::OpenOptions oo;
  oo.fs = &disk_->faults;
  oo.owner_syncs = true;
  auto opened = wal::RaftWal::open(kSimWalDir, false, true, oo);
  if (!opened.ok()) return opened.error().to_status();
  disk_->wal = std::make_shared<wal::RaftWalAdapter>(std::move(*opened));
  return absl::OkStatus();
}

void SimWal::crash() {
  ++generation_;
  disk_->wal.reset();
  disk_->faults.clear();
  disk_->mem.crash(*rng_);
}

ReplayedShard SimWal::replay(std::optional<uint64_t> shard_id) {
  replay_status_ = ensure_open();
  if (!replay_status_.ok()) return ReplayedShard{};
  auto all = disk_->wal->wal()->replay();
  if (!all.ok()) {
    replay_status_ = all.error().to_status();
    return ReplayedShard{};
  }
  if (!shard_id) {
    if (all->empty()) return ReplayedShard{};
    shard_id = all->begin()->first;
  }
  auto r = wal::replayed_shard_for_core(*all, *shard_id);
  if (!r.ok()) {
    replay_status_ = r.status();
    return ReplayedShard{};
  }
  ReplayedShard out = std::move(*r);
  if (lose_after_) {
    uint64_t keep = *lose_after_ > out.snapshot_index ? *lose_after_ - out.snapshot_index : 0;
    if (out.entries.size() > keep) out.entries.resize(keep);
    out.commit_index = std::min(out.commit_index, *lose_after_);
    out.state_suspect = true;
  }
  return out;
}

uint64_t SimWal::fsyncs() const { return disk_->faults.calls(io::FsOp::kSync); }

Result<uint64_t> SimWal::append_entries(uint64_t shard_id, std::span<const LogEntry> entries) {
  if (Status st = ensure_open(); !st.ok()) return st;
  entry_runs_.push_back(entries.size());
  return disk_->wal->append_entries(shard_id, entries);
}

Result<uint64_t> SimWal::append_hard_state(uint64_t shard_id, const HardState& hs) {
  if (Status st = ensure_open(); !st.ok()) return st;
  return disk_->wal->append_hard_state(shard_id, hs);
}

uint64_t SimWal::submit() {
  if (!ensure_open().ok()) return 0;
  return disk_->wal->submit();
}

void SimWal::flush() {
  bool fail = fail_next_ || (fsync_fail_ > 0 && std::uniform_real_distribution<double>(0, 1)(*rng_) < fsync_fail_);
  fail_next_ = false;
  if (fail) disk_->faults.fail(io::FsOp::kSync, ".log", 1);
  (void)disk_->wal->wal()->sync_now();
  // A failure armed for a flush that found nothing to write is not carried to a later one.
  disk_->faults.clear();
}

Status SimWal::wait_durable(uint64_t seq) {
  if (Status st = ensure_open(); !st.ok()) return st;
  flush();
  return disk_->wal->wait_durable(seq);
}

void SimWal::notify_durable(uint64_t seq, std::function<void(Status)> done) {
  if (Status st = ensure_open(); !st.ok()) return done(st);
  uint64_t delay_us = 500 + (*rng_)() % 2500;
  auto env = env_;
  uint64_t gen = generation_;
  env->schedule_at(env->now() + std::chrono::microseconds(delay_us), [this, gen, seq, done = std::move(done)] {
    if (gen != generation_ || !disk_->wal) return;
    flush();
    disk_->wal->notify_durable(seq, done);
  });
}

void SimWal::maybe_rotate() {
  if (disk_->wal) disk_->wal->maybe_rotate();
}

Status SimWal::append_commit_record(uint64_t shard_id, uint64_t commit_index) {
  if (Status st = ensure_open(); !st.ok()) return st;
  return disk_->wal->append_commit_record(shard_id, commit_index);
}

Status SimWal::persist_truncate(uint64_t shard_id, uint64_t index, uint64_t term) {
  if (Status st = ensure_open(); !st.ok()) return st;
  return disk_->wal->persist_truncate(shard_id, index, term);
}

bool SimWal::writer_dead() const { return disk_->wal && disk_->wal->writer_dead(); }

// ---------------------------------------------------------------------------
void RegisterSM::apply(uint64_t, uint64_t, std::string payload, std::function<void(Result<ApplyOutcome>)> done) {
  std::vector<std::string> f = absl::StrSplit(payload, ' ');
  if (f.size() >= 3 && f[0] == "w") {
    kv_[f[1]] = f[2];
    done(ApplyOutcome("ok"));
  } else if (f.size() >= 2 && f[0] == "r") {
    auto it = kv_.find(f[1]);
    done(ApplyOutcome(it == kv_.end() ? "" : it->second));
  } else if (f.size() >= 4 && f[0] == "c") {
    auto it = kv_.find(f[1]);
    std::string cur = it == kv_.end() ? "" : it->second;
    std::string expected = f[2] == "-" ? "" : f[2];
    if (cur == expected) {
      kv_[f[1]] = f[3];
      done(ApplyOutcome("ok"));
    } else {
      done(ApplyOutcome("fail"));
    }
  } else {
    done(ApplyOutcome("bad op"));
  }
}

// ---------------------------------------------------------------------------
struct Cluster::NodeSlot {
  uint64_t id = 0;
  bool up = false;
  std::shared_ptr<SimEnv> env;
  RaftHandle handle;
  LazyTask<void> run;
  std::shared_ptr<GroupCounters> counters = std::make_shared<GroupCounters>();
};

namespace {

constexpr uint64_t kRpcTimeoutMs = 100;

template <class Resp, class Req>
LazyTask<void> serve(Cluster* c, std::shared_ptr<Cluster::NodeSlot> slot, uint64_t from, Req req,
                 std::function<LazyTask<Resp>(const RaftHandle&, Req, std::shared_ptr<Env>)> call,
                 std::shared_ptr<SimEnv> sender_env, std::function<void(Result<Resp>)> done) {
  auto net = c->net_env();
  Resp resp = co_await call(slot->handle, std::move(req), net);
  auto& f = c->faults();
  bool lost = !c->link_up(slot->id, from) ||
              (f.drop > 0 && std::uniform_real_distribution<double>(0, 1)(c->rng()) < f.drop);
  if (lost) {
    sender_env->schedule_at(sender_env->now() + Millis(kRpcTimeoutMs),
                            [done] { done(absl::DeadlineExceededError("simulated timeout")); });
    co_return;
  }
  uint64_t d = f.min_delay_ms + c->rng()() % (f.max_delay_ms - f.min_delay_ms + 1);
  sender_env->schedule_at(sender_env->now() + Millis(d), [done, resp] { done(resp); });
}

class SimTransport final : public RaftTransport {
 public:
  SimTransport(Cluster* c, uint64_t self) : c_(c), self_(self) {}
  std::optional<std::string> peer_addr(uint64_t id) override { return fmt::format("sim-node-{}:7379", id); }

  template <class Req, class Resp>
  void rpc(uint64_t peer, Req req, std::function<void(Result<Resp>)> done,
           std::function<LazyTask<Resp>(const RaftHandle&, Req, std::shared_ptr<Env>)> call) {
    auto senv = c_->env_of(self_);
    Cluster* c = c_;
    uint64_t from = self_;
    c_->deliver(
        self_, peer,
        [c, from, req, done, call, senv](std::shared_ptr<Cluster::NodeSlot> slot) {
          spawn(*c->net_env(), serve<Resp, Req>(c, slot, from, req, call, senv, done));
        },
        [done] { done(absl::DeadlineExceededError("simulated timeout")); });
  }

  void append_entries(uint64_t peer, AppendEntriesRequest req,
                      std::function<void(Result<AppendEntriesResponse>)> done) override {
    rpc<AppendEntriesRequest, AppendEntriesResponse>(
        peer, std::move(req), std::move(done),
        [](const RaftHandle& h, AppendEntriesRequest r, std::shared_ptr<Env> e) {
          return h.append_entries(std::move(r), std::move(e));
        });
  }
  void request_vote(uint64_t peer, RequestVoteRequest req,
                    std::function<void(Result<RequestVoteResponse>)> done) override {
    rpc<RequestVoteRequest, RequestVoteResponse>(
        peer, std::move(req), std::move(done),
        [](const RaftHandle& h, RequestVoteRequest r, std::shared_ptr<Env> e) {
          return h.request_vote(std::move(r), std::move(e));
        });
  }
  void install_snapshot(uint64_t peer, InstallSnapshotRequest req,
                        std::function<void(Result<InstallSnapshotResponse>)> done) override {
    rpc<InstallSnapshotRequest, InstallSnapshotResponse>(
        peer, std::move(req), std::move(done),
        [](const RaftHandle& h, InstallSnapshotRequest r, std::shared_ptr<Env> e) {
          return h.install_snapshot(std::move(r), std::move(e));
        });
  }
  void timeout_now(uint64_t peer, TimeoutNowRequest req,
                   std::function<void(Result<TimeoutNowResponse>)> done) override {
    rpc<TimeoutNowRequest, TimeoutNowResponse>(
        peer, std::move(req), std::move(done),
        [](const RaftHandle& h, TimeoutNowRequest r, std::shared_ptr<Env> e) {
          return h.timeout_now(r.term, r.leader_id, std::move(e));
        });
  }

 private:
  Cluster* c_;
  uint64_t self_;
};

}  // namespace

Cluster::Cluster(SimOptions opts) : opts_(std::move(opts)), rng_(opts_.seed * 7919 + 17) {
  client_env_ = std::make_shared<SimEnv>(&sched_, 0, opts_.seed * 31 + 1);
  net_env_ = std::make_shared<SimEnv>(&sched_, 0, opts_.seed * 31 + 2);
  for (int i = 1; i <= opts_.nodes; ++i) {
    uint64_t id = static_cast<uint64_t>(i);
    ids_.push_back(id);
    disks_[id] = std::make_unique<SimWal>(&rng_);
    disks_[id]->set_fsync_failure_rate(opts_.faults.fsync_failure);
    sms_[id] = std::make_shared<RegisterSM>();
    slots_[id] = std::make_shared<NodeSlot>();
    slots_[id]->id = id;
  }
}

Cluster::~Cluster() {
  for (uint64_t id : ids_)
    if (up(id)) crash(id);
  // Let clients and in-flight server tasks see the closed groups and finish.
  while (sched_.run_one()) {
  }
}

uint64_t Cluster::now_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<Millis>(sched_.now() - (Instant{} + std::chrono::hours(1))).count());
}

void Cluster::start(uint64_t id) {
  auto& slot = slots_.at(id);
  if (slot->up) return;
  uint64_t owner = next_owner_++;
  slot->env = std::make_shared<SimEnv>(&sched_, owner, opts_.seed * 1000003 + id * 1009 + owner);
  auto& disk = *disks_.at(id);
  disk.attach(slot->env);
  sms_.at(id)->reset();
  RaftConfig cfg;
  cfg.peers.clear();
  for (uint64_t p : ids_) cfg.peers.push_back(PeerInfo{p, fmt::format("sim-node-{}:7379", p)});
  cfg.node_id = id;
  cfg.shard_id = 7;
  cfg.pre_vote_enabled = opts_.pre_vote;
  // The register keeps its state in memory only: replay it from the log.
  cfg.reapply_from_snapshot = true;
  if (opts_.tweak_config) opts_.tweak_config(cfg);
  NodeDeps deps;
  deps.env = slot->env;
  deps.transport = std::make_shared<SimTransport>(this, id);
  deps.state_machine = sms_.at(id);
  if (!opts_.process_metrics) deps.metrics = std::make_shared<InMemoryRaftMetrics>();
  deps.counters = slot->counters;
  deps.tunables = Tunables{};
  deps.observer = this;
  deps.testing.allow_double_vote = opts_.allow_double_vote;
  deps.testing.repersist_held_entries = opts_.repersist_held_entries;
  deps.testing.ack_before_durable = opts_.ack_before_durable;
  deps.testing.skip_vote_log_check = opts_.skip_vote_log_check;
  std::shared_ptr<RaftWal> wal;
  std::optional<ReplayedShard> replayed;
  if (opts_.with_wal) {
    wal = std::shared_ptr<RaftWal>(&disk, [](RaftWal*) {});
    replayed = disk.replay();
    if (!disk.replay_status().ok()) {
      violations_.push_back(fmt::format("node {} cannot restart from its WAL: {}", id,
                                        std::string(disk.replay_status().message())));
      return;
    }
  }
  auto started = start_raft_node_on_shared_wal(std::move(cfg), std::move(deps), wal, std::move(replayed));
  slot->handle = started.handle;
  slot->run = std::move(started.run);
  slot->up = true;
  last_applied_[id] = 0;
  auto s = slot;
  slot->env->post([s] { s->run.start(); });
}

void Cluster::crash(uint64_t id) {
  auto& slot = slots_.at(id);
  if (!slot->up) return;
  sched_.kill(slot->env->owner());
  slot->up = false;
  disks_.at(id)->crash();
  slot->run = LazyTask<void>();
}

void Cluster::stall(uint64_t id, uint64_t ms) {
  sched_.freeze(slots_.at(id)->env->owner(), sched_.now() + Millis(ms));
}

bool Cluster::up(uint64_t id) const { return slots_.at(id)->up; }

void Cluster::partition(const std::set<uint64_t>& side) { side_ = side; }
void Cluster::heal() { side_.clear(); }

bool Cluster::link_up(uint64_t a, uint64_t b) const {
  if (side_.empty()) return true;
  return side_.count(a) == side_.count(b);
}

std::shared_ptr<SimEnv> Cluster::env_of(uint64_t id) const { return slots_.at(id)->env; }

void Cluster::deliver(uint64_t from, uint64_t to, std::function<void(std::shared_ptr<NodeSlot>)> at_peer,
                      std::function<void()> on_fail) {
  auto senv = env_of(from);
  auto& f = opts_.faults;
  std::uniform_real_distribution<double> u(0, 1);
  if (!link_up(from, to) || (f.drop > 0 && u(rng_) < f.drop)) {
    senv->schedule_at(senv->now() + Millis(kRpcTimeoutMs), std::move(on_fail));
    return;
  }
  int copies = (f.duplicate > 0 && u(rng_) < f.duplicate) ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    uint64_t d = f.min_delay_ms + rng_() % (f.max_delay_ms - f.min_delay_ms + 1);
    auto slot = slots_.at(to);
    net_env_->schedule_at(sched_.now() + Millis(d), [slot, at_peer, on_fail, senv, i] {
      if (!slot->up) {
        if (i == 0) senv->schedule_at(senv->now() + Millis(kRpcTimeoutMs), on_fail);
        return;
      }
      at_peer(slot);
    });
  }
}

void Cluster::run_for(uint64_t ms) { sched_.run_until(sched_.now() + Millis(ms)); }

std::optional<uint64_t> Cluster::leader() const {
  std::optional<uint64_t> best;
  uint64_t best_term = 0;
  for (uint64_t id : ids_) {
    if (!up(id)) continue;
    auto st = slots_.at(id)->handle.status();
    if (st.role == Role::Leader && (!best || st.term > best_term)) {
      best = id;
      best_term = st.term;
    }
  }
  return best;
}

RaftHandle Cluster::handle(uint64_t id) const { return slots_.at(id)->handle; }

void Cluster::on_become_leader(uint64_t node_id, uint64_t term) {
  ++leaders_elected_;
  digest_ = (digest_ ^ (node_id * 131 + term)) * 1099511628211ull;
  auto [it, fresh] = leader_of_term_.emplace(term, node_id);
  if (!fresh && it->second != node_id) {
    violations_.push_back(fmt::format("two leaders in term {}: node {} and node {}", term, it->second, node_id));
  }
}

void Cluster::on_apply(uint64_t node_id, uint64_t index, uint64_t term, const std::string& data) {
  digest_ = (digest_ ^ (index * 31 + term + node_id * 1000003 + data.size())) * 1099511628211ull;
  uint64_t& last = last_applied_[node_id];
  if (index != last + 1) {
    violations_.push_back(fmt::format("node {} applied index {} after {}", node_id, index, last));
  }
  last = index;
  auto [it, fresh] = applied_.emplace(index, std::make_pair(term, data));
  if (!fresh && (it->second.first != term || it->second.second != data)) {
    violations_.push_back(fmt::format("index {} applied as (term {}, '{}') on node {} but as (term {}, '{}') before",
                                      index, term, data, node_id, it->second.first, it->second.second));
  }
}

// ---------------------------------------------------------------------------
// Workload and one simulation run.
namespace {

struct Workload {
  Cluster* c;
  const SimOptions* opts;
  Instant end;
  std::vector<Op> history;
  std::vector<bool> refused;
  uint64_t ok = 0, unknown = 0, refused_count = 0;
  uint64_t counter = 0;
};

uint64_t ns_since_start(Cluster* c) {
  return static_cast<uint64_t>((c->sched().now() - (Instant{} + std::chrono::hours(1))).count());
}

LazyTask<void> client_loop(Workload* w, int client) {
  Cluster* c = w->c;
  auto env = c->client_env();
  const auto& ids = c->ids();
  uint64_t target = ids[static_cast<size_t>(client) % ids.size()];
  while (env->now() < w->end) {
    if (!c->up(target)) {
      target = ids[c->rng()() % ids.size()];
      co_await sleep_for(*env, Millis(5));
      continue;
    }
    Op op;
    op.client = client;
    op.key = fmt::format("k{}", c->rng()() % static_cast<uint64_t>(w->opts->keys));
    std::string payload;
    switch (c->rng()() % 3) {
      case 0:
        op.kind = OpKind::Read;
        payload = fmt::format("r {}", op.key);
        break;
      case 1:
        op.kind = OpKind::Write;
        op.value = fmt::format("v{}.{}", client, ++w->counter);
        payload = fmt::format("w {} {}", op.key, op.value);
        break;
      default: {
        op.kind = OpKind::Cas;
        // Expect a value this client may have seen: the last one written by anyone.
        op.value = w->counter == 0 ? "" : fmt::format("v{}.{}", c->rng()() % 3, w->counter - c->rng()() % 3);
        if (c->rng()() % 4 == 0) op.value = "";
        op.new_value = fmt::format("v{}.{}", client, ++w->counter);
        payload = fmt::format("c {} {} {}", op.key, op.value.empty() ? "-" : op.value, op.new_value);
        break;
      }
    }
    op.call = ns_since_start(c);
    size_t slot = w->history.size();
    w->history.push_back(op);
    w->refused.push_back(false);
    auto h = c->handle(target);
    ProposeResult r = co_await h.propose(payload, env);
    if (r.ok()) {
      w->history[slot].ret = ns_since_start(c);
      w->history[slot].output = *r;
      ++w->ok;
    } else if (outcome_unknown(r.status())) {
      ++w->unknown;  // stays pending: may or may not have taken effect
      target = ids[c->rng()() % ids.size()];
    } else {
      w->refused[slot] = true;  // refused before reaching the log: no effect
      ++w->refused_count;
      auto l = c->leader();
      target = l ? *l : ids[c->rng()() % ids.size()];
      co_await sleep_for(*env, Millis(10 + c->rng()() % 40));
      continue;
    }
    co_await sleep_for(*env, Millis(c->rng()() % 10));
  }
}

}  // namespace

SimReport run_simulation(const SimOptions& opts) {
  SimReport rep;
  Workload w;  // outlives the cluster: its clients finish in the cluster's teardown
  Cluster c(opts);
  for (uint64_t id : c.ids()) c.start(id);
  w.c = &c;
  w.opts = &opts;
  w.end = c.sched().now() + Millis(opts.fault_ms + opts.quiet_ms);
  for (int i = 0; i < opts.clients; ++i) spawn(*c.client_env(), client_loop(&w, i));

  const auto& f = opts.faults;
  std::map<uint64_t, uint64_t> restart_at;  // node -> sim ms
  uint64_t heal_at = 0;
  const size_t max_down = (c.ids().size() - 1) / 2;
  auto& rng = c.rng();
  while (c.now_ms() < opts.fault_ms) {
    c.run_for(100 + rng() % 900);
    uint64_t now = c.now_ms();
    for (auto it = restart_at.begin(); it != restart_at.end();) {
      if (it->second <= now) {
        c.start(it->first);
        it = restart_at.erase(it);
      } else {
        ++it;
      }
    }
    if (heal_at && heal_at <= now) {
      c.heal();
      heal_at = 0;
    }
    switch (rng() % 6) {
      case 0:
        if (f.crashes && restart_at.size() < max_down) {
          uint64_t id = c.ids()[rng() % c.ids().size()];
          if (auto l = c.leader(); l && rng() % 2 == 0) id = *l;  // leaders fail too
          if (c.up(id)) {
            c.crash(id);
            restart_at[id] = now + 200 + rng() % 3000;
          }
        }
        break;
      case 1:
        if (f.partitions && !heal_at) {
          std::set<uint64_t> side;
          size_t k = 1 + rng() % std::max<size_t>(1, c.ids().size() / 2);
          if (auto l = c.leader(); l && rng() % 2 == 0) side.insert(*l);
          while (side.size() < k) side.insert(c.ids()[rng() % c.ids().size()]);
          c.partition(side);
          heal_at = now + 500 + rng() % 4000;
        }
        break;
      case 2:
        if (f.drops) c.faults().drop = (rng() % 3 == 0) ? 0.0 : (rng() % 20) / 100.0;
        break;
      case 3:
        if (f.duplicates) c.faults().duplicate = (rng() % 20) / 100.0;
        break;
      case 4:
        if (f.delays) c.faults().max_delay_ms = (rng() % 3 == 0) ? 300 : opts.faults.max_delay_ms;
        break;
      default:
        break;
    }
  }
  // Quiet period: everything back up and healed.
  c.heal();
  c.faults().drop = 0;
  c.faults().duplicate = 0;
  c.faults().max_delay_ms = opts.faults.max_delay_ms;
  for (uint64_t id : c.ids()) c.start(id);
  for (auto id : c.ids()) c.wal(id).set_fsync_failure_rate(0);
  c.run_for(opts.quiet_ms + 2000);

  for (const auto& [idx, v] : c.applied_log()) rep.max_applied = std::max(rep.max_applied, idx);
  rep.violations = c.violations();
  rep.leaders_elected = c.leaders_elected();
  rep.events = c.sched().events_run();
  rep.trace_digest = fmt::format("{:016x}", c.digest());
  // Replicas converge once faults stop.
  std::optional<uint64_t> applied;
  for (uint64_t id : c.ids()) {
    uint64_t a = c.handle(id).applied_index();
    if (applied && *applied != a) {
      rep.violations.push_back(fmt::format("replicas did not converge: node {} applied {} vs {}", id, a, *applied));
      break;
    }
    applied = a;
  }
  std::vector<Op> hist;
  for (size_t i = 0; i < w.history.size(); ++i)
    if (!w.refused[i]) hist.push_back(w.history[i]);
  rep.ops_ok = w.ok;
  rep.ops_unknown = w.unknown;
  rep.ops_refused = w.refused_count;
  // Let outstanding clients finish before the history is judged (ops still
  // waiting at the end stay pending = unknown outcome).
  rep.linearizability = check_history(hist);
  return rep;
}

}  // namespace corvane::raft::sim

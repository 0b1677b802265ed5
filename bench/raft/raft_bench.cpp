// Proposals per second and commit latency of an in-process 3-node Raft group
// on a real-time single-threaded loop, with a WAL stub that writes and
// fdatasyncs a file per node in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <queue>
#include <thread>

#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/sim.h"

namespace corvane::raft {
namespace {

class Loop final : public Env {
 public:
  Instant now() const override { return Clock::now(); }
  int64_t wall_unix_ms() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  uint64_t random_u64() override { return rng_(); }
  void post(std::function<void()> fn) override { ready_.push_back(std::move(fn)); }
  uint64_t schedule_at(Instant when, std::function<void()> fn) override {
    uint64_t id = ++seq_;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    ids_[id] = when;
    return id;
  }
  void cancel_timer(uint64_t id) override {
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      if (!ready_.empty()) {
        auto fn = std::move(ready_.front());
        ready_.pop_front();
        fn();
        continue;
      }
      if (timers_.empty()) return;
      auto it = timers_.begin();
      if (it->first.first > Clock::now()) std::this_thread::sleep_until(it->first.first);
      auto fn = std::move(it->second);
      ids_.erase(it->first.second);
      timers_.erase(it);
      fn();
    }
  }

 private:
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<Instant, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Instant> ids_;
  uint64_t seq_ = 0;
  std::mt19937_64 rng_{42};
};

// Appends records to a file and makes them durable with fdatasync.
class FileWal final : public RaftWal {
 public:
  FileWal(Loop* loop, const std::string& path) : loop_(loop) {
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  }
  ~FileWal() override { ::close(fd_); }
  Result<uint64_t> append_entries(uint64_t, std::span<const LogEntry> es) override {
    for (const auto& e : es) {
      buf_.append(reinterpret_cast<const char*>(&e.index), 8);
      buf_.append(reinterpret_cast<const char*>(&e.term), 8);
      buf_ += e.data;
    }
    return ++seq_;
  }
  Result<uint64_t> append_hard_state(uint64_t, const HardState& hs) override {
    buf_.append(reinterpret_cast<const char*>(&hs.term), 8);
    return ++seq_;
  }
  uint64_t submit() override { return seq_; }
  Status wait_durable(uint64_t seq) override { return flush(seq); }
  void notify_durable(uint64_t seq, std::function<void(Status)> done) override {
    Status st = flush(seq);
    loop_->post([done, st] { done(st); });
  }
  void maybe_rotate() override {}
  Status append_commit_record(uint64_t, uint64_t c) override {
    buf_.append(reinterpret_cast<const char*>(&c), 8);
    ++seq_;
    return absl::OkStatus();
  }
  Status persist_truncate(uint64_t, uint64_t, uint64_t) override { return absl::OkStatus(); }
  bool writer_dead() const override { return false; }

 private:
  Status flush(uint64_t seq) {
    if (seq <= synced_) return absl::OkStatus();
    if (!buf_.empty() && ::write(fd_, buf_.data(), buf_.size()) != static_cast<ssize_t>(buf_.size()))
      return absl::UnavailableError("write failed");
    buf_.clear();
    if (::fdatasync(fd_) != 0) return absl::UnavailableError("fdatasync failed");
    synced_ = seq_;
    return absl::OkStatus();
  }
  Loop* loop_;
  int fd_ = -1;
  std::string buf_;
  uint64_t seq_ = 0, synced_ = 0;
};

struct Group;

template <class Resp, class Req>
Task<void> serve(std::shared_ptr<Loop> loop, RaftHandle h, Req req,
                 std::function<Task<Resp>(const RaftHandle&, Req, std::shared_ptr<Env>)> call,
                 std::function<void(Result<Resp>)> done) {
  Resp r = co_await call(h, std::move(req), loop);
  loop->post([done, r] { done(r); });
}

class LoopTransport final : public RaftTransport {
 public:
  LoopTransport(std::shared_ptr<Loop> loop, std::map<uint64_t, RaftHandle>* handles)
      : loop_(std::move(loop)), handles_(handles) {}
  std::optional<std::string> peer_addr(uint64_t id) override { return fmt::format("local:{}", id); }
  void append_entries(uint64_t p, AppendEntriesRequest r, std::function<void(Result<AppendEntriesResponse>)> d) override {
    spawn(*loop_, serve<AppendEntriesResponse, AppendEntriesRequest>(
                      loop_, handles_->at(p), std::move(r),
                      [](const RaftHandle& h, AppendEntriesRequest q, std::shared_ptr<Env> e) {
                        return h.append_entries(std::move(q), std::move(e));
                      },
                      std::move(d)));
  }
  void request_vote(uint64_t p, RequestVoteRequest r, std::function<void(Result<RequestVoteResponse>)> d) override {
    spawn(*loop_, serve<RequestVoteResponse, RequestVoteRequest>(
                      loop_, handles_->at(p), r,
                      [](const RaftHandle& h, RequestVoteRequest q, std::shared_ptr<Env> e) {
                        return h.request_vote(q, std::move(e));
                      },
                      std::move(d)));
  }
  void install_snapshot(uint64_t, InstallSnapshotRequest, std::function<void(Result<InstallSnapshotResponse>)> d) override {
    d(absl::UnimplementedError("no snapshots"));
  }
  void timeout_now(uint64_t, TimeoutNowRequest, std::function<void(Result<TimeoutNowResponse>)> d) override {
    d(absl::UnimplementedError("no transfer"));
  }

 private:
  std::shared_ptr<Loop> loop_;
  std::map<uint64_t, RaftHandle>* handles_;
};

Task<void> client(RaftHandle h, std::shared_ptr<Loop> loop, int n, std::vector<double>* lat_us, int* left) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    ProposeResult r = co_await h.propose(fmt::format("w k{} v{}", i % 64, i), loop);
    if (r.ok()) lat_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  --*left;
}

void BM_ThreeNodeGroup(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const int batch = static_cast<int>(state.range(0));
  const int per_client = batch == 1 ? 300 : 20;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("raft_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto loop = std::make_shared<Loop>();
  std::map<uint64_t, RaftHandle> handles;
  std::vector<std::shared_ptr<FileWal>> wals;
  std::vector<Task<void>> runs;
  RaftConfig base;
  base.peers = {{1, "local:1"}, {2, "local:2"}, {3, "local:3"}};
  base.election_timeout_min_ms = 150;
  base.election_timeout_max_ms = 300;
  base.heartbeat_interval_ms = 50;
  for (uint64_t id = 1; id <= 3; ++id) {
    RaftConfig cfg = base;
    cfg.node_id = id;
    NodeDeps deps;
    deps.env = loop;
    deps.transport = std::make_shared<LoopTransport>(loop, &handles);
    deps.state_machine = std::make_shared<sim::RegisterSM>();
    deps.metrics = std::make_shared<InMemoryRaftMetrics>();
    deps.counters = std::make_shared<GroupCounters>();
    deps.tunables = Tunables{};
    wals.push_back(std::make_shared<FileWal>(loop.get(), (dir / fmt::format("node{}.wal", id)).string()));
    auto s = start_raft_node_on_shared_wal(cfg, deps, wals.back(), ReplayedShard{});
    handles[id] = s.handle;
    runs.push_back(std::move(s.run));
  }
  for (auto& r : runs) loop->post([&r] { r.start(); });
  uint64_t leader = 0;
  loop->run_until([&] {
    for (auto& [id, h] : handles)
      if (h.is_leader()) leader = id;
    return leader != 0;
  });
  std::vector<double> lat;
  uint64_t total = 0;
  for (auto _ : state) {
    int left = batch;
    for (int c = 0; c < batch; ++c) spawn(*loop, client(handles[leader], loop, per_client, &lat, &left));
    loop->run_until([&] { return left == 0; });
    total += static_cast<uint64_t>(batch) * per_client;
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  for (auto& [id, h] : handles) h.shutdown();
  loop->run_until([] { return false; });
  runs.clear();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThreeNodeGroup)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::raft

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
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>

#include "raft/metrics.h"
#include "raft/node.h"
#include "raft/sim/real_time_loop.h"
#include "raft/sim/sim.h"

namespace corvane::raft {
namespace {

using Loop = sim::RealTimeLoop;

// Appends records to a file; an I/O thread writes what is staged and makes it
// durable with fdatasync, one flush for everything staged so far (group commit).
class FileWal final : public RaftWal {
 public:
  FileWal(Loop* loop, const std::string& path) : loop_(loop) {
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    io_ = std::thread([this] { io_loop(); });
  }
  ~FileWal() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    io_.join();
    ::close(fd_);
  }
  Result<uint64_t> append_entries(uint64_t, std::span<const LogEntry> es) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : es) {
      buf_.append(reinterpret_cast<const char*>(&e.index), 8);
      buf_.append(reinterpret_cast<const char*>(&e.term), 8);
      buf_ += e.data;
    }
    return ++seq_;
  }
  Result<uint64_t> append_hard_state(uint64_t, const HardState& hs) override {
    std::lock_guard<std::mutex> g(mu_);
    buf_.append(reinterpret_cast<const char*>(&hs.term), 8);
    return ++seq_;
  }
  uint64_t submit() override {
    std::lock_guard<std::mutex> g(mu_);
    return seq_;
  }
  Status wait_durable(uint64_t) override { return absl::UnimplementedError("asynchronous only"); }
  void notify_durable(uint64_t seq, std::function<void(Status)> done) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      waiters_.emplace_back(seq, std::move(done));
    }
    cv_.notify_one();
  }
  void maybe_rotate() override {}
  Status append_commit_record(uint64_t, uint64_t c) override {
    std::lock_guard<std::mutex> g(mu_);
    buf_.append(reinterpret_cast<const char*>(&c), 8);
    ++seq_;
    return absl::OkStatus();
  }
  Status persist_truncate(uint64_t, uint64_t, uint64_t) override { return absl::OkStatus(); }
  bool writer_dead() const override { return false; }

 private:
  void io_loop() {
    for (;;) {
      std::string out;
      uint64_t covered = 0;
      std::vector<std::pair<uint64_t, std::function<void(Status)>>> waiting;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !waiters_.empty(); });
        if (stop_) return;
        out.swap(buf_);
        covered = seq_;
        waiting.swap(waiters_);
      }
      Status st = absl::OkStatus();
      if (!out.empty() && ::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        st = absl::UnavailableError("write failed");
      if (st.ok() && ::fdatasync(fd_) != 0) st = absl::UnavailableError("fdatasync failed");
      for (auto& [seq, done] : waiting) {
        Status s = (seq <= covered) ? st : absl::InternalError("not covered");
        loop_->post([done = std::move(done), s] { done(s); });
      }
    }
  }
  Loop* loop_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  uint64_t seq_ = 0;
  std::vector<std::pair<uint64_t, std::function<void(Status)>>> waiters_;
  bool stop_ = false;
  std::thread io_;
};

struct Group;

template <class Resp, class Req>
LazyTask<void> serve(std::shared_ptr<Loop> loop, RaftHandle h, Req req,
                 std::function<LazyTask<Resp>(const RaftHandle&, Req, std::shared_ptr<Env>)> call,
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

LazyTask<void> client(RaftHandle h, std::shared_ptr<Loop> loop, int n, std::vector<double>* lat_us, int* left) {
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
  std::vector<LazyTask<void>> runs;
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
  (void)loop->run_until(
      [&] {
        for (auto& [id, h] : handles)
          if (h.is_leader()) leader = id;
        return leader != 0;
      },
      std::chrono::minutes(5));
  std::vector<double> lat;
  uint64_t total = 0;
  for (auto _ : state) {
    int left = batch;
    for (int c = 0; c < batch; ++c) spawn(*loop, client(handles[leader], loop, per_client, &lat, &left));
    (void)loop->run_until([&] { return left == 0; }, std::chrono::minutes(5));
    total += static_cast<uint64_t>(batch) * per_client;
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  for (auto& [id, h] : handles) h.shutdown();
  (void)loop->drain(std::chrono::seconds(30));
  runs.clear();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThreeNodeGroup)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::raft

// Crash driver for the Raft WAL. Run by crash_harness.py, which SIGKILLs it at random moments.
//
//   raft_wal_crash_driver run <workdir> <seed> <epoch> [--kill-after-rotation]
//   raft_wal_crash_driver verify <workdir> <epoch>
//
// `run` opens <workdir>/wal, replays it and (for epoch > 0) checks the replay against what the
// previous run acknowledged; then it records the replayed state as the base of this epoch,
// prints "ready" and lets 8 shard threads write entries, hard states and truncations with
// wait_durable, printing "ack <shard> <op> <last index> <term> <vote>" after each acknowledged
// operation. Every operation is a pure function of (seed, epoch, shard, op number) and the
// shard's state, so the checker can recompute the state after the last acknowledged operation
// and after the one that may have become durable without being acknowledged. With
// --kill-after-rotation the process kills itself right after a rotation.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/fault_file_system.h"
#include "raft/wal/raft_wal.h"

namespace wal = corvane::raft::wal;

namespace {

constexpr uint64_t kShards = 8;

struct Model {
  uint64_t floor_index = 0;
  uint64_t floor_term = 0;
  wal::HardState hs;
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // (index, term) above the floor
  bool operator==(const Model&) const = default;
  uint64_t last_index() const { return entries.empty() ? floor_index : entries.back().first; }
};
using State = std::map<uint64_t, Model>;

std::string payload_of(uint64_t shard, uint64_t index, uint64_t term) {
  uint64_t h = (shard * 0x9E3779B97F4A7C15ull) ^ (index * 0xC2B2AE3D27D4EB4Full) ^ (term * 0x165667B19E3779F9ull);
  size_t len = 50 + h % 3000;
  std::string p(len, static_cast<char>('a' + h % 26));
  p[0] = 0;
  return p;
}

enum class OpKind { kHardState, kOverwrite, kTruncate, kAppend };
struct Op {
  OpKind kind;
  wal::HardState hs;
  uint64_t first = 0, count = 0, term = 0;  // entries
  uint64_t trunc_index = 0, trunc_term = 0;
};

// The next operation of a shard in state m.
Op next_op(const Model& m, uint64_t seed, uint64_t epoch, uint64_t shard, uint64_t j) {
  std::mt19937_64 rng(seed * 1000003 + epoch * 7919 + shard * 104729 + j);
  uint64_t r = rng() % 100;
  Op op;
  if (m.hs.term == 0 || r < 4) {
    op.kind = OpKind::kHardState;
    op.hs = wal::HardState{m.hs.term + 1, rng() % 3 + 1};
    return op;
  }
  const uint64_t n = m.entries.size();
  if (r < 10 && n >= 3) {
    uint64_t k = rng() % 3 + 1;
    op.kind = OpKind::kOverwrite;
    op.first = m.last_index() - k + 1;
    op.count = k + rng() % 2;
    op.term = m.hs.term;
    return op;
  }
  if (r < 16 && n >= 2) {
    op.kind = OpKind::kTruncate;
    // Mostly close behind the last entry, so that segments become collectable.
    uint64_t back = rng() % 4 == 0 ? rng() % (n - 1) : rng() % std::min<uint64_t>(2, n - 1);
    uint64_t pos = n - 2 - back;
    op.trunc_index = m.entries[pos].first;
    op.trunc_term = m.entries[pos].second;
    return op;
  }
  op.kind = OpKind::kAppend;
  op.first = m.last_index() + 1;
  op.count = rng() % 4 + 1;
  op.term = m.hs.term;
  return op;
}

void apply(Model& m, const Op& op) {
  switch (op.kind) {
    case OpKind::kHardState:
      m.hs = op.hs;
      break;
    case OpKind::kOverwrite:
    case OpKind::kAppend: {
      size_t keep = op.first - m.floor_index - 1;
      m.entries.resize(keep);
      for (uint64_t i = 0; i < op.count; ++i) m.entries.emplace_back(op.first + i, op.term);
      break;
    }
    case OpKind::kTruncate: {
      size_t drop = op.trunc_index - m.floor_index;
      m.entries.erase(m.entries.begin(), m.entries.begin() + drop);
      m.floor_index = op.trunc_index;
      m.floor_term = op.trunc_term;
      break;
    }
  }
}

corvane::engine::DbStatus execute(wal::RaftWal& w, uint64_t shard, const Op& op) {
  switch (op.kind) {
    case OpKind::kHardState:
      return w.persist_hard_state(shard, op.hs);
    case OpKind::kTruncate:
      return w.persist_truncate(shard, op.trunc_index, op.trunc_term);
    default: {
      std::vector<wal::LogEntry> es;
      for (uint64_t i = 0; i < op.count; ++i) {
        es.push_back(wal::LogEntry{op.term, op.first + i, payload_of(shard, op.first + i, op.term)});
      }
      auto seq = w.append_entries(shard, es);
      if (!seq.ok()) return std::move(seq).error();
      w.submit();
      if (auto st = w.wait_durable(*seq); !st.ok()) return st;
      w.maybe_rotate();
      return {};
    }
  }
}

std::optional<State> from_replay(const wal::ReplayMap& replay, std::string* why) {
  State s;
  for (const auto& [shard, r] : replay) {
    if (r.state_suspect()) {
      *why = "shard " + std::to_string(shard) + " has an index gap after " + std::to_string(*r.gap_after);
      return std::nullopt;
    }
    Model m;
    m.floor_index = r.floor_index;
    m.floor_term = r.floor_term;
    m.hs = r.hard_state;
    for (const auto& e : r.entries) {
      if (e.payload != payload_of(shard, e.index, e.term)) {
        *why = "shard " + std::to_string(shard) + " entry " + std::to_string(e.index) + " has a wrong payload";
        return std::nullopt;
      }
      m.entries.emplace_back(e.index, e.term);
    }
    if (m != Model{}) s[shard] = m;
  }
  return s;
}

std::string describe(const Model& m) {
  std::ostringstream o;
  o << "floor=" << m.floor_index << "/" << m.floor_term << " hs=" << m.hs.term << "/"
    << (m.hs.vote ? std::to_string(*m.hs.vote) : "-") << " entries=" << m.entries.size() << " last=" << m.last_index();
  if (!m.entries.empty()) o << "/" << m.entries.back().second;
  return o.str();
}

void save_state(const std::string& path, const State& s) {
  {
    std::ofstream out(path + ".tmp", std::ios::trunc);
    for (const auto& [shard, m] : s) {
      out << shard << ' ' << m.floor_index << ' ' << m.floor_term << ' ' << m.hs.term << ' '
          << (m.hs.vote ? static_cast<int64_t>(*m.hs.vote) : -1) << ' ' << m.entries.size();
      for (const auto& [i, t] : m.entries) out << ' ' << i << ' ' << t;
      out << '\n';
    }
  }
  std::filesystem::rename(path + ".tmp", path);
}

State load_state(const std::string& path) {
  State s;
  std::ifstream in(path);
  uint64_t shard;
  while (in >> shard) {
    Model m;
    int64_t vote;
    size_t n;
    in >> m.floor_index >> m.floor_term >> m.hs.term >> vote >> n;
    if (vote >= 0) m.hs.vote = static_cast<uint64_t>(vote);
    for (size_t k = 0; k < n; ++k) {
      uint64_t i, t;
      in >> i >> t;
      m.entries.emplace_back(i, t);
    }
    s[shard] = m;
  }
  return s;
}

std::string path_in(const std::string& workdir, const std::string& name, uint64_t epoch) {
  return workdir + "/" + name + "-" + std::to_string(epoch) + ".txt";
}

// Checks a replay against the base and the acknowledgements of `epoch`.
bool verify(const std::string& workdir, uint64_t seed, uint64_t epoch, const wal::ReplayMap& replay) {
  std::string why;
  auto got = from_replay(replay, &why);
  if (!got) {
    std::fprintf(stderr, "VERIFY FAILED (epoch %lu): %s\n", epoch, why.c_str());
    return false;
  }
  State base = load_state(path_in(workdir, "base", epoch));
  std::map<uint64_t, uint64_t> acked;  // shard -> last acknowledged op number
  std::map<uint64_t, std::string> ack_line;
  {
    std::ifstream in(path_in(workdir, "acks", epoch));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string word;
      uint64_t shard, j;
      if (!(ls >> word) || word != "ack" || !(ls >> shard >> j)) continue;
      if (j != acked[shard] + 1) {
        std::fprintf(stderr, "VERIFY FAILED: ack out of order for shard %lu\n", shard);
        return false;
      }
      acked[shard] = j;
      ack_line[shard] = line;
    }
  }
  for (uint64_t shard = 0; shard < kShards; ++shard) {
    Model m = base.count(shard) ? base[shard] : Model{};
    const uint64_t k = acked.count(shard) ? acked[shard] : 0;
    for (uint64_t j = 1; j <= k; ++j) apply(m, next_op(m, seed, epoch, shard, j));
    Model after = m;
    apply(after, next_op(m, seed, epoch, shard, k + 1));
    Model have = got->count(shard) ? (*got)[shard] : Model{};
    if (have != m && have != after) {
      std::fprintf(stderr,
                   "VERIFY FAILED (epoch %lu) shard %lu after %lu acked op(s) [%s]:\n  replay   %s\n  expected %s\n"
                   "  or next %s\n",
                   epoch, shard, k, ack_line[shard].c_str(), describe(have).c_str(), describe(m).c_str(),
                   describe(after).c_str());
      return false;
    }
  }
  uint64_t total = 0;
  for (const auto& [s, k] : acked) total += k;
  std::fprintf(stderr, "verified epoch %lu: %lu acknowledged op(s) hold\n", epoch, total);
  return true;
}

std::shared_ptr<wal::RaftWal> open_wal(const std::string& workdir, corvane::io::FileSystem* fs = nullptr) {
  ::setenv("CORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  auto w = wal::RaftWal::open(workdir + "/wal", false, false, wal::OpenOptions{fs});
  if (!w.ok()) {
    std::fprintf(stderr, "open failed: %s\n", w.error().to_string().c_str());
    std::exit(4);
  }
  return *w;
}

int run(const std::string& workdir, uint64_t seed, uint64_t epoch, bool kill_after_rotation) {
  // A slow disk in the rotation runs: a carried-forward record that is not waited for is still
  // in memory when the process dies.
  static corvane::io::FaultFileSystem slow_fs;
  if (kill_after_rotation) slow_fs.slow(corvane::io::FsOp::kWrite, ".log", 3000);
  auto w = open_wal(workdir, kill_after_rotation ? &slow_fs : nullptr);
  auto replay = w->replay();
  if (!replay.ok()) {
    std::fprintf(stderr, "replay failed: %s\n", replay.error().to_string().c_str());
    return 4;
  }
  if (epoch > 0 && !verify(workdir, seed, epoch - 1, *replay)) return 3;
  std::string why;
  auto start = from_replay(*replay, &why);
  if (!start) {
    std::fprintf(stderr, "bad replay: %s\n", why.c_str());
    return 3;
  }
  save_state(path_in(workdir, "base", epoch), *start);
  if (kill_after_rotation) {
    // Die right after a rotation, preferably one whose collection pass deleted a segment: the
    // carried copies of the hard states it held must already be durable.
    w->set_rotation_hook([](uint64_t, size_t collected) {
      static int rotations = 0;
      if (collected > 0 || ++rotations >= 3) ::kill(::getpid(), SIGKILL);
    });
  }
  std::mutex out_mu;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (uint64_t shard = 0; shard < kShards; ++shard) {
    threads.emplace_back([&, shard] {
      Model m = start->count(shard) ? start->at(shard) : Model{};
      for (uint64_t j = 1; j < 1000000; ++j) {
        Op op = next_op(m, seed, epoch, shard, j);
        if (auto st = execute(*w, shard, op); !st.ok()) {
          std::fprintf(stderr, "shard %lu op %lu failed: %s\n", shard, j, st.error().to_string().c_str());
          std::_Exit(5);
        }
        apply(m, op);
        std::lock_guard lock(out_mu);
        std::printf("ack %lu %lu %lu %lu %ld\n", shard, j, m.last_index(), m.hs.term,
                    m.hs.vote ? static_cast<int64_t>(*m.hs.vote) : -1);
        std::fflush(stdout);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "run") {
    bool kill_after_rotation = argc >= 6 && std::string(argv[5]) == "--kill-after-rotation";
    return run(argv[2], std::stoull(argv[3]), std::stoull(argv[4]), kill_after_rotation);
  }
  if (argc == 5 && std::string(argv[1]) == "verify") {
    auto w = open_wal(argv[2]);
    auto replay = w->replay();
    if (!replay.ok()) {
      std::fprintf(stderr, "replay failed: %s\n", replay.error().to_string().c_str());
      return 4;
    }
    return verify(argv[2], std::stoull(argv[3]), std::stoull(argv[4]), *replay) ? 0 : 3;
  }
  std::fprintf(stderr, "usage: %s run <workdir> <seed> <epoch> [--kill-after-rotation] | verify <workdir> <seed> <epoch>\n",
               argv[0]);
  return 2;
}

// Crash driver: writers put, delete and merge random keys with the WAL on and sync=true, and
// log every operation before and after it is acknowledged, with the sequence the key carries
// right after the acknowledgement. A harness kills the process at random points; on the next
// start the driver checks the database against the log: every acknowledged operation is there
// exactly once (counters equal the sum of their acknowledged increments), every present key
// carries the sequence it was acknowledged with, a failed operation is absent, and at most the
// one operation in flight per writer may or may not be there.
//
// Mode "run-flush" adds a thread that flushes the column family by hand every 20 to 60 ms and,
// with close_after_ms above 0, stops the writers after that long and closes the database
// cleanly (flush before close) instead of waiting to be killed.
//
//   db_crash_driver <dir> run <threads> <ops_per_thread> <seed> [fail_wal_after_n_writes]
//   db_crash_driver <dir> run-flush <threads> <ops_per_thread> <seed> <fail_after|-1> <close_after_ms>
//   db_crash_driver <dir> verify <threads>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db_impl.h"

using namespace corvane;
using namespace corvane::db;

namespace {

constexpr uint32_t kKeysPerThread = 2000;
constexpr char kCfName[] = "crash";

std::string key_of(int t, uint32_t k) { return fmt::format("t{:02}-k{:05}", t, k); }
std::string enc(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
uint64_t dec(const std::string& s) {
  uint64_t v = 0;
  if (s.size() >= 8) std::memcpy(&v, s.data(), 8);
  return v;
}

struct Op {
  uint32_t key = 0;
  char kind = 'P';  // P put, M merge, D delete
  uint64_t arg = 0;
};

using State = std::map<uint32_t, uint64_t>;  // present keys and their values
using Seqs = std::map<uint32_t, uint64_t>;   // sequence of each key's last acknowledged write

void apply_op(State& s, const Op& op) {
  switch (op.kind) {
    case 'P': s[op.key] = op.arg; break;
    case 'M': s[op.key] += op.arg; break;
    case 'D': s.erase(op.key); break;
  }
}

std::string log_path(const std::string& dir, int t) { return fmt::format("{}/ack-{}.log", dir, t); }

void append_line(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
}

struct Replayed {
  State state;
  Seqs seqs;
  std::optional<Op> pending;
};

// Replays a writer's log: the acknowledged state, sequences and the operation in flight.
Replayed replay_log(const std::string& path) {
  State s;
  Seqs seqs;
  std::optional<Op> pending;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == 'I') {
      std::istringstream ls(line.substr(2));
      Op op;
      if (!(ls >> op.key >> op.kind >> op.arg)) break;  // torn last line
      pending = op;
    } else if (line[0] == 'A' && pending) {
      apply_op(s, *pending);
      std::istringstream ls(line.substr(1));
      uint64_t seq = 0;
      if (ls >> seq) {
        seqs[pending->key] = seq;
      } else {
        seqs.erase(pending->key);  // not known
      }
      pending.reset();
    } else if (line[0] == 'X') {
      pending.reset();
    }
  }
  return {s, seqs, pending};
}

std::shared_ptr<DbImpl> open_db(const std::string& dir) {
  DbOptions o;
  o.enable_write_ahead_log = true;
  o.write.sync = true;
  o.write_buffer_size = 512 * 1024;
  o.level0_slowdown_writes_trigger = 1000;
  o.level0_stop_writes_trigger = 2000;
  DbImpl::OpenArgs args;
  args.options = o;
  args.merge_operators[kCfName] = std::make_shared<engine::U64AddOperator>();
  auto db = DbImpl::open(dir + "/db", std::move(args));
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(2);
  }
  return *db;
}

uint32_t crash_cf(DbImpl& db) {
  if (auto id = db.cf_id_by_name(kCfName)) return *id;
  auto cf = db.create_column_family(kCfName, CfOptions{std::make_shared<engine::U64AddOperator>()});
  if (!cf.ok()) {
    std::fprintf(stderr, "create cf failed: %s\n", cf.error().to_string().c_str());
    std::exit(2);
  }
  return (*cf)->id();
}

// Checks the database against every writer's log and settles the operations in flight.
bool verify(DbImpl& db, uint32_t cf, const std::string& dir, int threads) {
  bool ok = true;
  for (int t = 0; t < threads; ++t) {
    auto [state, seqs, pending] = replay_log(log_path(dir, t));
    std::optional<State> alt;
    if (pending) {
      alt = state;
      apply_op(*alt, *pending);
    }
    bool pending_applied = false, pending_absent = false;
    uint64_t pending_seq = 0;
    for (uint32_t k = 0; k < kKeysPerThread; ++k) {
      auto got = db.get_with_seq(cf, key_of(t, k));
      if (!got.ok()) {
        std::fprintf(stderr, "get failed: %s\n", got.error().to_string().c_str());
        return false;
      }
      std::optional<uint64_t> actual;
      if (got->first) actual = dec(*got->first);
      const uint64_t seq = got->second;
      if (pending && pending->key == k) pending_seq = seq;
      if (!(pending && pending->key == k)) {
        // A present key carries the sequence of its last acknowledged write; an absent one that
        // of its delete, or none once compaction dropped the tombstone.
        auto acked = seqs.find(k);
        if (acked != seqs.end() && seq != acked->second && !(seq == 0 && !actual)) {
          std::fprintf(stderr, "thread %d key %u: sequence %llu, acknowledged with %llu\n", t, k,
                       static_cast<unsigned long long>(seq), static_cast<unsigned long long>(acked->second));
          ok = false;
        }
      }
      auto expect = [&](const State& s) -> std::optional<uint64_t> {
        auto it = s.find(k);
        return it == s.end() ? std::nullopt : std::optional<uint64_t>(it->second);
      };
      bool base_match = actual == expect(state);
      bool alt_match = alt && actual == expect(*alt);
      if (pending && pending->key == k) {
        if (!base_match && !alt_match) {
          std::fprintf(stderr, "thread %d key %u: value matches neither the acknowledged nor the in-flight state\n", t, k);
          ok = false;
        }
        if (alt_match && !base_match) pending_applied = true;
        if (base_match && !alt_match) pending_absent = true;
      } else if (!base_match) {
        std::fprintf(stderr, "thread %d key %u: expected %s, found %s\n", t, k,
                     expect(state) ? std::to_string(*expect(state)).c_str() : "absent",
                     actual ? std::to_string(*actual).c_str() : "absent");
        ok = false;
      }
    }
    if (pending && ok) {
      int fd = ::open(log_path(dir, t).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      // Finish a torn line before settling.
      append_line(fd, "");
      // Settled as applied unless only its absence matches; applied, it carries what is stored.
      append_line(fd, pending_absent && !pending_applied ? "X" : fmt::format("A {}", pending_seq));
      ::close(fd);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <dir> run|verify <threads> [ops seed [fail_after]]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  std::string mode = argv[2];
  int threads = std::atoi(argv[3]);
  auto db = open_db(dir);
  uint32_t cf = crash_cf(*db);
  if (!verify(*db, cf, dir, threads)) {
    std::fprintf(stderr, "VERIFY FAILED\n");
    return 1;
  }
  std::printf("verified\n");
  std::fflush(stdout);
  if (mode == "verify") return 0;
  uint64_t ops = std::strtoull(argv[4], nullptr, 10);
  uint64_t seed = std::strtoull(argv[5], nullptr, 10);
  if (argc > 6 && std::strtoll(argv[6], nullptr, 10) >= 0) {
    auto after = std::make_shared<std::atomic<int64_t>>(std::strtoll(argv[6], nullptr, 10));
    set_wal_fault_injector([after](WalFileOp op) { return op == WalFileOp::kWrite && after->fetch_sub(1) == 0; });
  }
  const bool flush_mode = mode == "run-flush";
  const uint64_t close_after_ms = flush_mode && argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::thread flusher;
  if (flush_mode) {
    flusher = std::thread([&] {
      std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 41));
        if (stop.load()) break;
        if (auto st = db->flush(cf); !st.ok())
          std::fprintf(stderr, "flush failed: %s\n", st.error().to_string().c_str());
      }
    });
  }
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      int fd = ::open(log_path(dir, t).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      append_line(fd, "");
      std::mt19937_64 rng(seed * 1000 + static_cast<uint64_t>(t));
      for (uint64_t i = 0; i < ops && !stop.load(); ++i) {
        Op op;
        op.key = static_cast<uint32_t>(rng() % kKeysPerThread);
        uint64_t r = rng() % 4;
        op.kind = r < 2 ? 'P' : (r == 2 ? 'M' : 'D');
        op.arg = op.kind == 'M' ? rng() % 100 + 1 : rng() % 1000000;
        append_line(fd, fmt::format("I {} {} {}", op.key, op.kind, op.arg));
        DbStatus st;
        std::string k = key_of(t, op.key);
        switch (op.kind) {
          case 'P': st = db->put(cf, k, enc(op.arg)); break;
          case 'M': st = db->merge(cf, k, enc(op.arg)); break;
          default: st = db->del(cf, k); break;
        }
        if (!st.ok()) {
          append_line(fd, "X");
          continue;
        }
        // Only this writer writes its keys: what the key carries now is this write's sequence.
        auto now = db->get_with_seq(cf, k);
        append_line(fd, now.ok() ? fmt::format("A {}", now->second) : "A");
      }
      ::close(fd);
    });
  }
  if (close_after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
    stop.store(true);
  }
  for (auto& t : ts) t.join();
  stop.store(true);
  if (flusher.joinable()) flusher.join();
  if (close_after_ms > 0) {
    if (auto st = db->flush_before_close(); !st.ok()) {
      std::fprintf(stderr, "flush before close failed: %s\n", st.error().to_string().c_str());
      return 1;
    }
    std::printf("closed\n");
    return 0;
  }
  std::printf("done\n");
  return 0;
}

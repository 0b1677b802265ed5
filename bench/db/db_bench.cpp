// db_bench-style driver: fillseq, fillrandom, overwrite, readrandom, readmissing, seekrandom,
// readseq and readrandom after a random fill, over 16-byte keys and 100-byte values, for several
// writer-thread counts, with the WAL sync off and on, beside RocksDB when it is built in. Both
// engines get the same settings (see README.md beside this file and BenchSettings below).
//
//   db_bench [--num=1000000] [--threads=1,8,32] [--sync=0,1] [--sync_num=20000] [--reps=3]
//            [--benchmarks=fillseq,fillrandom,overwrite,readrandom,readmissing,seekrandom,readseq,
//                          readrandom_settled,amplification,longfill]
//            [--engines=corvane,rocksdb] [--dir=/tmp/corvane_db_bench] [--long_reads=<num>]
//
// Every figure is the median of --reps repetitions; the engines alternate their order from one
// repetition to the next. One repetition of one engine:
//   - "seq" database: fillseq; with sync off a settle (memtables written out, background work
//     finished), then readrandom, readmissing, seekrandom and readseq;
//   - "rand" database: fillrandom, then overwrite; with sync off a settle, then
//     readrandom_settled (random reads of the keys the fills wrote) and the amplification
//     figures: write-amp (bytes flushes and compactions wrote to table files / user bytes put),
//     space-amp (live table bytes / logical bytes of the distinct keys and their last values)
//     and peak-MB (the largest size of the database directory, sampled every 20 ms from the
//     start of the fill to the end of the settle).
//
// longfill (not in the default list) is the older long run with compaction on: --num random
// puts, the memtables written out, then --long_reads random reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/db_impl.h"
#include "engine/background/compaction_pools.h"
#include "engine/version/version_set.h"

#ifdef CORVANE_WITH_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// The settings both engines run with. The values are this database's defaults (and RocksDB gets
// the same), so the comparison measures the engines, not their tuning.
struct BenchSettings {
  uint64_t memtable_bytes = 64ULL << 20;           // write_buffer_size
  uint64_t max_write_buffer_number = 2;            // memtables per column family, active included
  uint64_t level0_compaction_trigger = 8;
  uint64_t level0_slowdown_trigger = 32;
  uint64_t level0_stop_trigger = 96;
  uint64_t level1_target_bytes = 64ULL << 20;      // max_bytes_for_level_base, x10 per level
  uint64_t target_file_bytes = 128ULL << 20;       // target_file_size_base
  uint64_t subcompactions = 4;                     // max_subcompactions
  uint64_t background_compactions = 8;
  uint64_t background_flushes = 8;
  uint64_t block_bytes = 16384;
  uint64_t restart_interval = 16;
  int bloom_bits_per_key = 10;
  uint64_t cache_bytes = 64ULL << 20;
  int max_open_files = 1024;
  // This database builds filters for every level whatever its optimize_filters_for_hits says,
  // so RocksDB builds them too.
  bool filters_on_last_level = true;
};
const BenchSettings kSettings;

std::string make_key(uint64_t k) { return fmt::format("{:016}", k); }
std::string missing_key(uint64_t k) { return fmt::format("{:015}x", k); }

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  virtual bool put(const std::string& k, const std::string& v) = 0;
  virtual bool get(const std::string& k, std::string* v) = 0;
  // Seeks and reads up to n entries; returns how many were found.
  virtual int seek_read(const std::string& k, int n) = 0;
  virtual uint64_t read_all() = 0;
  // Writes the memtable out and waits for background work, so that both engines read the same
  // state: every key in table files, no flush or compaction running.
  virtual void settle() = 0;

  // For the long run: writes every memtable out, then the engine's table-file figures.
  struct TableFigures {
    uint64_t written = 0;  // bytes written to table files by flushes and compactions
    uint64_t live = 0;     // bytes of the table files of the current version
  };
  virtual void flush_all() = 0;
  virtual TableFigures table_figures() = 0;
};

class CorvaneEngine final : public Engine {
 public:
  CorvaneEngine(const std::string& dir, bool sync) {
    const BenchSettings& b = kSettings;
    corvane::db::DbOptions o;
    o.enable_write_ahead_log = true;
    o.write.sync = sync;
    o.write_buffer_size = b.memtable_bytes;
    o.max_write_buffer_number = b.max_write_buffer_number;
    o.level0_file_num_compaction_trigger = b.level0_compaction_trigger;
    o.level0_slowdown_writes_trigger = b.level0_slowdown_trigger;
    o.level0_stop_writes_trigger = b.level0_stop_trigger;
    o.max_subcompactions = b.subcompactions;
    o.max_background_compactions = b.background_compactions;
    o.max_background_flushes = b.background_flushes;
    o.max_open_files = b.max_open_files;
    o.compression = corvane::db::CompressionType::Lz4Compression;
    o.user_cf.block_size = b.block_bytes;
    o.user_cf.block_restart_interval = b.restart_interval;
    o.user_cf.target_file_size = b.target_file_bytes;
    o.user_cf.compression = corvane::db::CompressionType::Lz4Compression;
    o.block_cache_size = b.cache_bytes;
    // The shard count RocksDB's LRU cache picks for this capacity (one shard per 512 KiB, at most 64).
    o.block_cache_shard_count = 64;
    // The level sizes are the default compaction style's (checked against the settings in main).
    auto db = corvane::db::DbImpl::open(dir, corvane::db::DbImpl::OpenArgs{o, {}, nullptr, nullptr, false});
    if (!db.ok()) {
      std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
      std::exit(1);
    }
    db_ = *db;
  }
  ~CorvaneEngine() override {
    db_->close();
  }
  std::string name() const override { return "corvane"; }
  bool put(const std::string& k, const std::string& v) override { return db_->put(kCf, k, v).ok(); }
  bool get(const std::string& k, std::string* v) override {
    auto r = db_->get(kCf, k);
    if (!r.ok() || !*r) return false;
    *v = std::move(**r);
    return true;
  }
  int seek_read(const std::string& k, int n) override {
    auto it = db_->iter(kCf, std::nullopt);
    int got = 0;
    for (it->seek(k); it->valid() && got < n; (void)it->next()) ++got;
    return got;
  }
  uint64_t read_all() override {
    auto it = db_->iter(kCf, std::nullopt);
    uint64_t n = 0;
    for (it->seek_to_first(); it->valid(); (void)it->next()) ++n;
    return n;
  }
  void settle() override {
    flush_all();
    // No compaction queued or running for a full second: each finished compaction asks for the
    // next one of its column family before it leaves, so a quiet second means none is due.
    int quiet = 0;
    for (int i = 0; i < 6000 && quiet < 20; ++i) {
      const auto& pools = db_->compaction_pools();
      quiet = pools && pools->jobs_in_flight() == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void flush_all() override {
    if (auto st = db_->flush(kCf); !st.ok()) std::fprintf(stderr, "flush failed: %s\n", st.error().to_string().c_str());
  }
  TableFigures table_figures() override {
    auto w = db_->table_write_stats();
    TableFigures f;
    f.written = w.flush_bytes + w.compaction_bytes;
    for (const auto& cf : db_->collect_cf_stats()) f.live += cf.sst_total_bytes + cf.gsst_total_bytes;
    return f;
  }

 private:
  static constexpr uint32_t kCf = corvane::engine::version::kUserCfId;
  std::shared_ptr<corvane::db::DbImpl> db_;
};

#ifdef CORVANE_WITH_ROCKSDB
class RocksEngine final : public Engine {
 public:
  RocksEngine(const std::string& dir, bool sync) {
    const BenchSettings& b = kSettings;
    rocksdb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = b.memtable_bytes;
    o.max_write_buffer_number = static_cast<int>(b.max_write_buffer_number);
    o.compression = rocksdb::kLZ4Compression;
    o.level0_file_num_compaction_trigger = static_cast<int>(b.level0_compaction_trigger);
    o.level0_slowdown_writes_trigger = static_cast<int>(b.level0_slowdown_trigger);
    o.level0_stop_writes_trigger = static_cast<int>(b.level0_stop_trigger);
    o.max_bytes_for_level_base = b.level1_target_bytes;
    o.max_bytes_for_level_multiplier = 10;
    o.level_compaction_dynamic_level_bytes = false;
    o.target_file_size_base = b.target_file_bytes;
    o.target_file_size_multiplier = 1;
    o.max_subcompactions = static_cast<uint32_t>(b.subcompactions);
    o.max_background_jobs = static_cast<int>(b.background_compactions + b.background_flushes);
    o.max_open_files = b.max_open_files;
    o.optimize_filters_for_hits = !b.filters_on_last_level;
    o.allow_concurrent_memtable_write = true;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = b.block_bytes;
    t.block_restart_interval = static_cast<int>(b.restart_interval);
    t.block_cache = rocksdb::NewLRUCache(b.cache_bytes);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(b.bloom_bits_per_key));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, dir, &db);
    if (!s.ok()) {
      std::fprintf(stderr, "rocksdb open failed: %s\n", s.ToString().c_str());
      std::exit(1);
    }
    db_.reset(db);
    wo_.sync = sync;
  }
  std::string name() const override { return "rocksdb"; }
  bool put(const std::string& k, const std::string& v) override { return db_->Put(wo_, k, v).ok(); }
  bool get(const std::string& k, std::string* v) override { return db_->Get(rocksdb::ReadOptions(), k, v).ok(); }
  int seek_read(const std::string& k, int n) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    int got = 0;
    for (it->Seek(k); it->Valid() && got < n; it->Next()) ++got;
    return got;
  }
  uint64_t read_all() override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    uint64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    return n;
  }
  void settle() override {
    flush_all();
    for (int i = 0; i < 600; ++i) {
      uint64_t running = 0, pending = 0, flushes = 0;
      db_->GetIntProperty("rocksdb.num-running-compactions", &running);
      db_->GetIntProperty("rocksdb.compaction-pending", &pending);
      db_->GetIntProperty("rocksdb.num-running-flushes", &flushes);
      if (running == 0 && pending == 0 && flushes == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void flush_all() override {
    auto st = db_->Flush(rocksdb::FlushOptions());
    if (!st.ok()) std::fprintf(stderr, "rocksdb flush failed: %s\n", st.ToString().c_str());
  }
  TableFigures table_figures() override {
    TableFigures f;
    // The compaction statistics count flushes as writes into level 0; "Sum" covers every level.
    std::map<std::string, std::string> stats;
    if (db_->GetMapProperty(rocksdb::DB::Properties::kCFStats, &stats))
      if (auto it = stats.find("compaction.Sum.WriteGB"); it != stats.end())
        f.written = static_cast<uint64_t>(std::stod(it->second) * 1073741824.0);
    db_->GetIntProperty(rocksdb::DB::Properties::kLiveSstFilesSize, &f.live);
    return f;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions wo_;
};
#endif

std::unique_ptr<Engine> make_engine(const std::string& kind, const std::string& dir, bool sync) {
#ifdef CORVANE_WITH_ROCKSDB
  if (kind == "rocksdb") return std::make_unique<RocksEngine>(dir, sync);
#endif
  if (kind == "corvane") return std::make_unique<CorvaneEngine>(dir, sync);
  return nullptr;
}

// Runs `ops` operations split over `threads` threads; returns operations per second.
double run_parallel(int threads, uint64_t ops, const std::function<void(int, uint64_t, uint64_t)>& body) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    uint64_t lo = ops * t / threads, hi = ops * (t + 1) / threads;
    ts.emplace_back([&, t, lo, hi] { body(t, lo, hi); });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(ops) / secs;
}

std::string value_for(uint64_t k) {
  std::string v(kValueSize, 'v');
  uint64_t x = k * 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < kValueSize; ++i, x = x * 6364136223846793005ULL + 1442695040888963407ULL)
    v[i] = static_cast<char>('a' + ((x >> 33) % 26));
  return v;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) if (!item.empty()) out.push_back(item);
  return out;
}

// The long run of one engine: random fill, memtables out, random reads, then the amplification.
struct LongRun {
  double fill_ops = 0, read_ops = 0;
  uint64_t found = 0;
  Engine::TableFigures tables;
};

LongRun long_run(Engine& db, int threads, uint64_t n, uint64_t reads) {
  LongRun r;
  r.fill_ops = run_parallel(threads, n, [&](int t, uint64_t lo, uint64_t hi) {
    std::mt19937_64 rng(1000 + t);
    for (uint64_t i = lo; i < hi; ++i) {
      uint64_t k = rng() % n;
      db.put(make_key(k), value_for(k + i));
    }
  });
  db.flush_all();
  std::atomic<uint64_t> found{0};
  r.read_ops = run_parallel(threads, reads, [&](int t, uint64_t lo, uint64_t hi) {
    std::mt19937_64 rng(2000 + t);
    std::string v;
    uint64_t got = 0;
    for (uint64_t i = lo; i < hi; ++i) got += db.get(make_key(rng() % n), &v) ? 1 : 0;
    found += got;
  });
  r.found = found.load();
  r.tables = db.table_figures();
  return r;
}

// Distinct keys the long run's fill writes (the same generators as long_run).
uint64_t long_run_distinct_keys(int threads, uint64_t n) {
  std::vector<bool> seen(n, false);
  uint64_t distinct = 0;
  for (int t = 0; t < threads; ++t) {
    std::mt19937_64 rng(1000 + t);
    for (uint64_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
      uint64_t k = rng() % n;
      if (!seen[k]) ++distinct;
      seen[k] = true;
    }
  }
  return distinct;
}

void run_long(const std::vector<std::string>& engines, const std::vector<int>& thread_counts, uint64_t n,
              uint64_t reads, const std::string& dir) {
  const uint64_t entry = kKeySize + kValueSize;
  for (int threads : thread_counts) {
    const uint64_t distinct = long_run_distinct_keys(threads, n);
    const double user_mb = static_cast<double>(n * entry) / 1e6, live_mb = static_cast<double>(distinct * entry) / 1e6;
    std::printf("\nlongfill: %llu random puts over %llu keys, %d thread(s), sync off, then %llu random reads; "
                "%.1f MB user data, %.1f MB live (%llu distinct keys)\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(n), threads,
                static_cast<unsigned long long>(reads), user_mb, live_mb, static_cast<unsigned long long>(distinct));
    std::printf("%-8s %12s %12s %7s %14s %9s %14s %9s\n", "engine", "fill ops/s", "read ops/s", "found",
                "table MB wrtn", "write-amp", "live table MB", "space-amp");
    std::fflush(stdout);
    for (const auto& kind : engines) {
      auto base = fs::path(dir) / fmt::format("long-{}-t{}", kind, threads);
      fs::remove_all(base);
      fs::create_directories(base);
      LongRun r;
      {
        auto db = make_engine(kind, (base / "db").string(), false);
        r = long_run(*db, threads, n, reads);
      }
      fs::remove_all(base);
      std::printf("%-8s %12.0f %12.0f %6.1f%% %14.1f %9.2f %14.1f %9.2f\n", kind.c_str(), r.fill_ops, r.read_ops,
                  100.0 * static_cast<double>(r.found) / static_cast<double>(std::max<uint64_t>(reads, 1)),
                  static_cast<double>(r.tables.written) / 1e6,
                  static_cast<double>(r.tables.written) / static_cast<double>(n * entry),
                  static_cast<double>(r.tables.live) / 1e6,
                  static_cast<double>(r.tables.live) / static_cast<double>(std::max<uint64_t>(distinct * entry, 1)));
      std::fflush(stdout);
    }
  }
}

// Bytes of the files under dir (allocated blocks), skipping files that vanish meanwhile.
uint64_t dir_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Samples the size of a directory every 20 ms until stopped; keeps the largest.
class PeakSampler {
 public:
  explicit PeakSampler(fs::path dir) : dir_(std::move(dir)), thread_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), dir_bytes(dir_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peak_ = std::max(peak_.load(), dir_bytes(dir_));
    return peak_.load();
  }
  ~PeakSampler() { stop(); }

 private:
  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

using Figures = std::map<std::string, double>;  // benchmark -> ops/s (or the figure itself)

// The key the random fills put at position i of thread t (seed 1: fillrandom, 2: overwrite).
struct RandomFill {
  uint64_t seed;
  uint64_t n;
  int threads;
  template <typename F>
  void keys_of(int t, F&& f) const {
    std::mt19937_64 rng(seed * 100 + static_cast<uint64_t>(t));
    for (uint64_t i = n * static_cast<uint64_t>(t) / threads; i < n * static_cast<uint64_t>(t + 1) / threads; ++i)
      f(i, rng() % n);
  }
};

uint64_t distinct_keys(const std::vector<RandomFill>& fills, uint64_t n) {
  std::vector<bool> seen(n, false);
  uint64_t distinct = 0;
  for (const auto& fill : fills)
    for (int t = 0; t < fill.threads; ++t)
      fill.keys_of(t, [&](uint64_t, uint64_t k) {
        if (!seen[k]) ++distinct;
        seen[k] = true;
      });
  return distinct;
}

// One repetition of one engine at one thread count and sync setting.
Figures run_once(const std::string& kind, const fs::path& base, int threads, bool sync, uint64_t n,
                 const std::function<bool(const std::string&)>& has) {
  Figures out;
  fs::remove_all(base);
  fs::create_directories(base);
  const bool seq_reads = !sync && (has("readrandom") || has("readmissing") || has("seekrandom") || has("readseq"));
  if (has("fillseq") || seq_reads) {
    auto db = make_engine(kind, (base / "seq").string(), sync);
    double fs_ops = run_parallel(threads, n, [&](int, uint64_t lo, uint64_t hi) {
      for (uint64_t k = lo; k < hi; ++k) db->put(make_key(k), value_for(k));
    });
    if (has("fillseq")) out["fillseq"] = fs_ops;
    if (seq_reads) {
      db->settle();
      if (has("readrandom"))
        out["readrandom"] = run_parallel(threads, n, [&](int t, uint64_t lo, uint64_t hi) {
          std::mt19937_64 rng(t + 1);
          std::string v;
          for (uint64_t i = lo; i < hi; ++i) db->get(make_key(rng() % n), &v);
        });
      if (has("readmissing"))
        out["readmissing"] = run_parallel(threads, n, [&](int t, uint64_t lo, uint64_t hi) {
          std::mt19937_64 rng(t + 7);
          std::string v;
          for (uint64_t i = lo; i < hi; ++i) db->get(missing_key(rng() % n), &v);
        });
      if (has("seekrandom")) {
        const uint64_t seeks = std::max<uint64_t>(n / 100, 1000);
        out["seekrandom"] = run_parallel(threads, seeks, [&](int t, uint64_t lo, uint64_t hi) {
          std::mt19937_64 rng(t + 11);
          for (uint64_t i = lo; i < hi; ++i) db->seek_read(make_key(rng() % n), 10);
        });
      }
      if (has("readseq")) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t got = db->read_all();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out["readseq"] = static_cast<double>(got) / secs;
      }
    }
  }
  const bool settled = !sync && (has("readrandom_settled") || has("amplification"));
  if (has("fillrandom") || has("overwrite") || settled) {
    const fs::path dir = base / "rand";
    fs::create_directories(dir);
    PeakSampler peak(dir);
    auto db = make_engine(kind, dir.string(), sync);
    std::vector<RandomFill> fills{{1, n, threads}};
    if (has("overwrite")) fills.push_back({2, n, threads});
    for (const auto& fill : fills) {
      double ops = run_parallel(threads, n, [&](int t, uint64_t, uint64_t) {
        fill.keys_of(t, [&](uint64_t i, uint64_t k) { db->put(make_key(k), value_for(k + i)); });
      });
      out[fill.seed == 1 ? "fillrandom" : "overwrite"] = ops;
    }
    if (settled) {
      db->settle();
      const uint64_t peak_bytes = peak.stop();
      if (has("readrandom_settled")) {
        std::atomic<uint64_t> found{0};
        out["readrandom_settled"] = run_parallel(threads, n, [&](int t, uint64_t lo, uint64_t hi) {
          std::mt19937_64 rng(t + 3);
          std::string v;
          uint64_t got = 0;
          for (uint64_t i = lo; i < hi; ++i) got += db->get(make_key(rng() % n), &v) ? 1 : 0;
          found += got;
        });
        out["found%"] = 100.0 * static_cast<double>(found.load()) / static_cast<double>(n);
      }
      if (has("amplification")) {
        const double entry = kKeySize + kValueSize;
        const auto tables = db->table_figures();
        const double user = static_cast<double>(n * fills.size()) * entry;
        const double logical = static_cast<double>(distinct_keys(fills, n)) * entry;
        out["write-amp"] = static_cast<double>(tables.written) / user;
        out["space-amp"] = static_cast<double>(tables.live) / logical;
        out["peak-MB"] = static_cast<double>(peak_bytes) / 1e6;
        out["peak/logical"] = static_cast<double>(peak_bytes) / logical;
      }
    }
  }
  fs::remove_all(base);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"num", "1000000"},
                                          {"threads", "1,8,32"},
                                          {"sync", "0,1"},
                                          {"sync_num", "20000"},
                                          {"benchmarks",
                                           "fillseq,fillrandom,overwrite,readrandom,readmissing,seekrandom,readseq,"
                                           "readrandom_settled,amplification"},
                                          {"reps", "3"},
                                          {"engines", "corvane,rocksdb"},
                                          {"dir", "/tmp/corvane_db_bench"}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "bad argument %s\n", a.c_str());
      return 2;
    }
    args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  const uint64_t num = std::stoull(args["num"]);
  const uint64_t sync_num = std::stoull(args["sync_num"]);
  const uint64_t long_reads = args.count("long_reads") ? std::stoull(args["long_reads"]) : num;
  auto benches = split(args["benchmarks"]);
  auto has = [&](const std::string& b) { return std::find(benches.begin(), benches.end(), b) != benches.end(); };
  const bool short_runs = std::any_of(benches.begin(), benches.end(), [](const std::string& b) { return b != "longfill"; });
  auto longfill = [&](const std::vector<std::string>& engines) {
    std::vector<int> thread_counts;
    for (const auto& th : split(args["threads"])) thread_counts.push_back(std::stoi(th));
    run_long(engines, thread_counts, num, long_reads, args["dir"]);
  };
  std::vector<std::string> engines;
  for (const auto& e : split(args["engines"])) {
#ifndef CORVANE_WITH_ROCKSDB
    if (e == "rocksdb") {
      std::fprintf(stderr, "rocksdb not built in; skipping it\n");
      continue;
    }
#endif
    engines.push_back(e);
  }
  if (!short_runs) {
    std::printf("keys %zu bytes, values %zu bytes\n", kKeySize, kValueSize);
    longfill(engines);
    return 0;
  }
  {
    std::vector<uint64_t> sizes;
    for (uint64_t size = kSettings.level1_target_bytes, i = 0; i < 6; ++i, size *= 10) sizes.push_back(size);
    const auto style = corvane::db::default_compaction_style();
    const auto* level = std::get_if<corvane::db::LevelStyle>(&style);
    if (level == nullptr || level->max_level_sizes != sizes) {
      std::fprintf(stderr, "the default level sizes differ from the level-1 target given to RocksDB\n");
      return 2;
    }
  }
  const int reps = std::max(1, std::stoi(args["reps"]));
  std::printf("keys %zu bytes, values %zu bytes, %llu keys (%llu with sync), median of %d alternating repetitions\n",
              kKeySize, kValueSize, static_cast<unsigned long long>(num), static_cast<unsigned long long>(sync_num), reps);
  std::printf("%-19s %9s %7s %4s", "benchmark", "keys", "threads", "sync");
  for (const auto& e : engines) std::printf(" %15s", e.c_str());
  if (engines.size() == 2) std::printf(" %8s", "ratio");
  std::printf("   (ops/s unless named otherwise; each repetition in brackets)\n");
  std::fflush(stdout);
  const std::vector<std::string> rows{"fillseq",    "fillrandom", "overwrite",          "readrandom", "readmissing",
                                      "seekrandom", "readseq",    "readrandom_settled", "found%",     "write-amp",
                                      "space-amp",  "peak-MB",    "peak/logical"};
  for (const auto& sync_s : split(args["sync"])) {
    const bool sync = sync_s == "1";
    const uint64_t n = sync ? std::min(num, sync_num) : num;
    for (const auto& th_s : split(args["threads"])) {
      const int threads = std::stoi(th_s);
      std::map<std::string, std::map<std::string, std::vector<double>>> results;  // row -> engine -> reps
      for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::string> order = engines;
        if (rep % 2 == 1) std::reverse(order.begin(), order.end());
        for (const auto& kind : order) {
          auto base = fs::path(args["dir"]) / fmt::format("{}-t{}-s{}", kind, threads, sync ? 1 : 0);
          for (const auto& [row, v] : run_once(kind, base, threads, sync, n, has)) results[row][kind].push_back(v);
        }
      }
      for (const auto& row : rows) {
        if (!results.count(row)) continue;
        std::printf("%-19s %9llu %7d %4d", row.c_str(), static_cast<unsigned long long>(n), threads, sync ? 1 : 0);
        std::string each;
        for (const auto& e : engines) {
          const auto& v = results[row][e];
          std::printf(" %15.*f", row.find("amp") != std::string::npos || row == "peak/logical" ? 2 : 0, median(v));
          each += fmt::format(" {}[{}]", e, fmt::join(v, " "));
        }
        if (engines.size() == 2 && median(results[row][engines[1]]) > 0)
          std::printf(" %8.2f", median(results[row][engines[0]]) / median(results[row][engines[1]]));
        std::printf("  %s\n", each.c_str());
        std::fflush(stdout);
      }
    }
  }
  if (has("longfill")) longfill(engines);
  return 0;
}

// Compaction throughput: level-0 tables of random 16-byte keys and 100-byte values (a share of
// them overwrites) merged into level 1, for each compression and sub-range count. Prints input
// MB/s (table bytes read) and logical MB/s (user bytes merged), the sub-ranges the merge really
// split into, write amplification (table bytes written by the level-0 writes and the merge / user
// bytes) and space amplification (table bytes after / bytes of the live data), and the same
// figures for RocksDB's manual compaction of the same data when it is built in (same block size
// and filter).
//
//   compaction_bench [--num=2000000] [--files=8] [--target_file_mb=8] [--dir=/tmp/corvane_compaction_bench]
//
// The target file size is the same for both engines; the merge only splits into sub-ranges when
// its input is larger than one target file, so keep it well below the compressed input.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/compaction/executor.h"
#include "engine/compaction/strategy.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"

#ifdef CORVANE_WITH_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#endif

namespace fs = std::filesystem;
using namespace corvane::engine;

namespace {

constexpr size_t kKey = 16, kValue = 100;

struct Data {
  std::vector<std::vector<std::pair<std::string, std::string>>> files;  // sorted internal keys
  uint64_t user_bytes = 0;
  uint64_t live_bytes = 0;
};

std::string key_of(uint64_t k) { return fmt::format("{:016d}", k); }

Data make_data(uint64_t num, int files) {
  Data d;
  std::mt19937_64 rng(7);
  const uint64_t space = num * 3 / 4;  // about a quarter of the writes overwrite
  std::vector<bool> seen(space, false);
  uint64_t seq = 0;
  std::string value(kValue, 'v');
  for (int f = 0; f < files; ++f) {
    std::vector<std::pair<std::string, std::string>> es;
    for (uint64_t i = 0; i < num / static_cast<uint64_t>(files); ++i) {
      uint64_t k = rng() % space;
      for (size_t j = 0; j < kValue; j += 8) value[j] = static_cast<char>('a' + rng() % 26);
      es.emplace_back(make_internal_key(key_of(k), ++seq, ValueType::Put), value);
      d.user_bytes += kKey + kValue;
      if (!seen[k]) d.live_bytes += kKey + kValue;
      seen[k] = true;
    }
    std::sort(es.begin(), es.end(), [](const auto& a, const auto& b) { return compare_internal_keys(a.first, b.first) < 0; });
    es.erase(std::unique(es.begin(), es.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), es.end());
    d.files.push_back(std::move(es));
  }
  return d;
}

struct Figures {
  double seconds = 0;
  uint64_t input = 0, output = 0;
  uint64_t ranges = 0;  // sub-ranges the merge ran as (0: not known)
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void print(const char* engine, const char* comp, uint64_t subranges, const Figures& f, const Data& d) {
  fmt::print("{:<8} compression={:<5} subcompactions={} ranges={} input={:.1f}MB time={:.2f}s compaction={:.1f}MB/s "
             "logical={:.1f}MB/s write_amp={:.2f} space_amp={:.2f}\n",
             engine, comp, subranges, f.ranges ? fmt::format("{}", f.ranges) : std::string("?"), f.input / 1e6,
             f.seconds, f.input / 1e6 / f.seconds, d.user_bytes / 1e6 / f.seconds,
             static_cast<double>(f.input + f.output) / static_cast<double>(d.user_bytes),
             static_cast<double>(f.output) / static_cast<double>(d.live_bytes));
  std::fflush(stdout);
}

uint64_t target_file_bytes = 8ULL << 20;

Figures run_corvane(const Data& d, const std::string& dir, sst::CompressionType comp, uint64_t subranges) {
  fs::remove_all(dir);
  version::VersionSetPaths paths{dir, dir + "/manifest", dir + "/sst"};
  fs::create_directories(paths.sst_dir);
  auto cache = std::make_shared<sst::TableCache>(paths.sst_dir, std::make_shared<sst::BlockCache>(64 << 20, 16),
                                                 sst::default_filter_policy(), 1024);
  auto vs = version::VersionSet::recover(paths, cache, {});
  if (!vs.ok()) throw std::runtime_error(vs.error().to_string());
  auto cf = (*vs)->try_column_family(version::kUserCfId);
  Figures fig;
  for (const auto& es : d.files) {
    uint64_t n = (*vs)->new_file_number();
    std::string path = sst::table_file_path_in(paths.sst_dir, n, false, std::nullopt);
    auto w = open_writable_file(path + ".tmp", sst::kTableWriteBuffer);
    check(w.ok(), "open " + path);
    sst::TableBuilder b(n, std::move(*w), 16384, 16, std::make_unique<sst::FilterBlockBuilder>(sst::default_filter_policy()),
                        comp);
    for (const auto& [k, v] : es) check(b.add(k, v).ok(), "add to " + path);
    auto fin = std::move(b).finish();
    check(fin.ok(), "finish " + path);
    check(sst::atomic_write::commit(*fin->second, path + ".tmp", path).ok(), "commit " + path);
    fig.input += fin->first.file_size;
    version::VersionEdit e;
    e.cf_id = cf->id();
    e.add_files.emplace_back(0, fin->first);
    e.next_file_number = (*vs)->next_file_number();
    check((*vs)->log_and_apply({std::move(e)}, false).ok(), "install level-0 file");
  }
  compaction::ExecutorOptions o;
  o.sst_dir = paths.sst_dir;
  o.other_table.compression = comp;
  o.other_table.filter_policy = sst::default_filter_policy();
  o.system_table = o.other_table;
  o.target_file_size = target_file_bytes;
  o.max_subcompactions = subranges;
  compaction::CompactionExecutor exec(cf, *vs, [] { return std::vector<uint64_t>{}; }, o);
  auto plan = compaction::build_plan(*cf->current(), {}, cf->id(), 0, cf->current()->files(0));
  check(plan.has_value(), "no compaction plan for level 0");
  fig.ranges = exec.plan_subranges(*plan).size();
  auto t0 = std::chrono::steady_clock::now();
  auto r = exec.execute(*plan);
  fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  for (const auto& f : r->new_files) fig.output += f->file_size;
  return fig;
}

#ifdef CORVANE_WITH_ROCKSDB
Figures run_rocksdb(const Data& d, const std::string& dir, rocksdb::CompressionType comp, uint64_t subranges) {
  fs::remove_all(dir);
  rocksdb::Options o;
  o.create_if_missing = true;
  o.disable_auto_compactions = true;
  o.compression = comp;
  o.max_subcompactions = static_cast<uint32_t>(subranges);
  o.target_file_size_base = target_file_bytes;
  o.write_buffer_size = 1ULL << 30;
  // Sub-compactions take their threads from the background pool.
  o.max_background_jobs = 8;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 16384;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  rocksdb::DB* raw = nullptr;
  auto st = rocksdb::DB::Open(o, dir, &raw);
  if (!st.ok()) throw std::runtime_error(st.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions wo;
  wo.disableWAL = true;
  // Same files as the corvane run: one flush per file, in write order.
  std::vector<std::vector<std::pair<uint64_t, std::pair<std::string, std::string>>>> by_seq(d.files.size());
  for (size_t f = 0; f < d.files.size(); ++f) {
    for (const auto& [ik, v] : d.files[f]) {
      auto p = parse_internal_key(ik);
      by_seq[f].push_back({p->sequence, {std::string(p->user_key), v}});
    }
    std::sort(by_seq[f].begin(), by_seq[f].end());
    for (const auto& [s, kv] : by_seq[f]) check(db->Put(wo, kv.first, kv.second).ok(), "rocksdb put");
    check(db->Flush(rocksdb::FlushOptions()).ok(), "rocksdb flush");
  }
  Figures fig;
  uint64_t before = 0;
  db->GetIntProperty("rocksdb.total-sst-files-size", &before);
  fig.input = before;
  rocksdb::CompactRangeOptions cro;
  auto t0 = std::chrono::steady_clock::now();
  st = db->CompactRange(cro, nullptr, nullptr);
  fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) throw std::runtime_error(st.ToString());
  uint64_t after = 0;
  db->GetIntProperty("rocksdb.total-sst-files-size", &after);
  fig.output = after;
  return fig;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  uint64_t num = 2'000'000;
  int files = 8;
  std::string dir = "/tmp/corvane_compaction_bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--num=", 0) == 0) num = std::stoull(a.substr(6));
    if (a.rfind("--files=", 0) == 0) files = std::stoi(a.substr(8));
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a.rfind("--target_file_mb=", 0) == 0) target_file_bytes = std::stoull(a.substr(17)) << 20;
  }
  Data d = make_data(num, files);
  fmt::print("compaction of {} level-0 files, {} writes of {}+{} bytes ({:.1f}MB user data, {:.1f}MB live)\n", files,
             num, kKey, kValue, d.user_bytes / 1e6, d.live_bytes / 1e6);
  struct C {
    const char* name;
    sst::CompressionType ours;
#ifdef CORVANE_WITH_ROCKSDB
    rocksdb::CompressionType theirs;
#endif
  };
  std::vector<C> comps = {
#ifdef CORVANE_WITH_ROCKSDB
      {"none", sst::CompressionType::NoCompression, rocksdb::kNoCompression},
      {"lz4", sst::CompressionType::Lz4Compression, rocksdb::kLZ4Compression},
      {"zstd", sst::CompressionType::ZstdCompression, rocksdb::kZSTD},
#else
      {"none", sst::CompressionType::NoCompression},
      {"lz4", sst::CompressionType::Lz4Compression},
      {"zstd", sst::CompressionType::ZstdCompression},
#endif
  };
  try {
    for (const auto& c : comps)
      for (uint64_t sub : {1, 4}) {
        print("corvane", c.name, sub, run_corvane(d, dir + "/corvane", c.ours, sub), d);
#ifdef CORVANE_WITH_ROCKSDB
        print("rocksdb", c.name, sub, run_rocksdb(d, dir + "/rocksdb", c.theirs, sub), d);
#endif
      }
  } catch (const std::exception& e) {
    fmt::print(stderr, "compaction_bench: {}\n", e.what());
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}

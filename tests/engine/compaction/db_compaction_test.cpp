// Compaction inside an open database: level 0 stays small under sustained overwrites, levels
// 1-6 never overlap, every read (also at held snapshots) matches a reference, and a process killed
// during a compaction reopens without losing or resurrecting anything.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../version/version_set_test_util.h"
#include "db/db_impl.h"
#include "db/merge_operator.h"
#include "engine/version/version_set.h"
#include "support/test_size.h"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using engine::version::testing::LogCapture;
constexpr uint32_t kUser = engine::version::kUserCfId;

std::string u64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string key_of(uint64_t i) {
  char b[24];
  snprintf(b, sizeof(b), "key%010llu", static_cast<unsigned long long>(i));
  return b;
}

class DbDir {
 public:
  DbDir() {
    auto base = fs::temp_directory_path() / "corvane_compaction_db_tests";
    fs::create_directories(base);
    std::string t = (base / "XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~DbDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Small tables and levels so that a test-sized load goes through every kind of compaction.
  //
  // The level-0 triggers are lowered with them. With the default ones (compaction at 8 files,
  // slowdown at 32, stop at 96) nothing holds a writer back before 32 level-0 files that no
  // compaction has taken yet, and the files of the running level-0 compaction come on top of
  // those: level 0 then stays below 32 only as long as compaction outruns an unthrottled writer.
  // Under the sanitizers it does not (one level-0 merge, which must take every overlapping
  // level-0 file and so runs alone, lasts as long as some twenty flushes), and level 0 peaks
  // near 40. Even once writers stop, up to 16 immutable memtables per column family are still
  // flushed into level 0, so the stop trigger sits well below 32 - 16: level 0 then peaks
  // around 20 under the sanitizers and 27 in a long release run.
  void write_config(uint64_t write_buffer, uint64_t subcompactions, uint64_t rate = 0) const {
    std::ofstream(path_ + "/config.yaml") << "options:\n"
                                          << "  write_buffer_size: " << write_buffer << "\n"
                                          << "  level0_file_num_compaction_trigger: 4\n"
                                          << "  level0_slowdown_writes_trigger: 6\n"
                                          << "  level0_stop_writes_trigger: 8\n"
                                          << "  max_background_compactions: 4\n"
                                          << "  max_subcompactions: " << subcompactions << "\n"
                                          << "  compaction_rate_limit_bytes_per_sec: " << rate << "\n"
                                          << "user_cf:\n"
                                          << "  target_file_size: " << write_buffer << "\n"
                                          << "  level_compaction_dynamic_size: false\n"
                                          << "  compression: lz4\n"
                                          << "compaction_style:\n"
                                          << "  Level:\n"
                                          << "    max_level_sizes: [" << write_buffer * 4 << ", "
                                          << write_buffer * 40 << ", " << write_buffer * 400 << ", "
                                          << write_buffer * 4000 << ", " << write_buffer * 40000 << ", "
                                          << write_buffer * 400000 << "]\n";
  }

 private:
  std::string path_;
};

std::shared_ptr<DbImpl> open_db(const std::string& path) {
  DbImpl::OpenArgs args;
  args.merge_operators[engine::version::kUserCfName] = std::make_shared<engine::U64AddOperator>();
  auto db = DbImpl::open(path, std::move(args));
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().to_string());
  return db.ok() ? *db : nullptr;
}

// Flushes, then waits until no compaction is queued, running or worth scheduling.
void wait_quiescent(DbImpl& db) {
  ASSERT_TRUE(db.flush(kUser).ok());
  auto& pools = *db.compaction_pools();
  int stable = 0;
  for (int i = 0; i < 6000 && stable < 5; ++i) {
    pools.schedule_compaction(db.weak_from_this(), kUser);
    bool idle = pools.kv().queued_len() == 0 && pools.kv().busy() == 0 &&
                db.version_set()->files_being_compacted(kUser).empty();
    stable = idle ? stable + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stable, 5) << "compaction did not settle";
}

// Replays the MANIFEST (as a dump tool would) and checks levels 1-6: no two files of a level
// share a user key. Returns the live table numbers.
std::set<uint64_t> check_manifest_invariants(const std::string& root) {
  engine::version::RecoveryState state;
  std::optional<uint64_t> torn;
  auto st = engine::version::replay_manifest(root + "/manifest/MANIFEST-000001", state, &torn);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
  std::set<uint64_t> live;
  for (const auto& [id, cf] : state.column_families) {
    auto v = cf->current();
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      const auto& files = v->files(level);
      for (const auto& f : files) live.insert(f->file_number);
      if (level == 0) continue;
      for (size_t i = 1; i < files.size(); ++i)
        EXPECT_LT(engine::version::bound_user_key(files[i - 1]->largest_key),
                  engine::version::bound_user_key(files[i]->smallest_key))
            << "cf " << id << " L" << level << " files " << files[i - 1]->file_number << " and "
            << files[i]->file_number << " overlap";
    }
  }
  return live;
}

void expect_only_live_tables(const std::string& root) {
  auto live = check_manifest_invariants(root);
  for (const auto& e : fs::directory_iterator(root + "/sst")) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (e.path().extension() == ".sst") EXPECT_TRUE(live.count(std::stoull(name))) << "unreferenced " << name;
  }
}

TEST(DbCompaction, SustainedOverwriteKeepsLevelZeroSmall) {
  const uint64_t keys = testing::long_run() ? 1'000'000 : 20'000;
  const uint64_t ops = testing::long_run() ? 5'000'000 : 120'000;
  DbDir dir;
  dir.write_config(64 << 10, 4);
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  std::mt19937_64 rng(1);
  std::unordered_map<std::string, std::string> ref;
  size_t max_l0 = 0;
  for (uint64_t i = 0; i < ops; ++i) {
    std::string k = key_of(rng() % keys);
    std::string v = std::to_string(i) + std::string(40, 'v');
    ASSERT_TRUE(db->put(kUser, k, v).ok());
    ref[k] = v;
    if (i % 1000 == 0) max_l0 = std::max(max_l0, db->current_version(kUser)->files(0).size());
  }
  std::fprintf(stderr, "[test] most level-0 files seen: %zu\n", max_l0);
  wait_quiescent(*db);
  EXPECT_LT(max_l0, 32u);
  EXPECT_LT(db->current_version(kUser)->files(0).size(), 32u);
  for (const auto& [k, v] : ref) ASSERT_EQ(db->get(kUser, k).value(), v) << k;
  db->close();
  db.reset();
  expect_only_live_tables(dir.path());
}

TEST(DbCompaction, MixedOperationsWithSnapshotsMatchTheReference) {
  const uint64_t keys = testing::long_run() ? 200'000 : 3'000;
  const uint64_t ops = testing::long_run() ? 2'000'000 : 60'000;
  DbDir dir;
  dir.write_config(32 << 10, 4);
  LogCapture exec_log("corvane::engine::compaction::executor");
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  std::mt19937_64 rng(2);
  std::map<std::string, uint64_t> ref;  // absent = deleted
  std::vector<std::pair<uint64_t, std::map<std::string, uint64_t>>> snaps;
  size_t max_l0 = 0;
  for (uint64_t i = 0; i < ops; ++i) {
    std::string k = key_of(rng() % keys);
    int op = static_cast<int>(rng() % 100);
    if (op < 45) {
      uint64_t v = rng() % 1000;
      ASSERT_TRUE(db->put(kUser, k, u64(v)).ok());
      ref[k] = v;
    } else if (op < 60) {
      ASSERT_TRUE(db->del(kUser, k).ok());
      ref.erase(k);
    } else {
      uint64_t d = rng() % 10;
      ASSERT_TRUE(db->merge(kUser, k, u64(d)).ok());
      ref[k] += d;  // a merge onto a deleted key starts from 0
    }
    if (i % (ops / 4) == ops / 8) snaps.emplace_back(db->snapshot(), ref);
    if (i % 1000 == 0) max_l0 = std::max(max_l0, db->current_version(kUser)->files(0).size());
  }
  std::fprintf(stderr, "[test] most level-0 files seen: %zu\n", max_l0);
  wait_quiescent(*db);
  auto check = [&](const std::map<std::string, uint64_t>& want, std::optional<uint64_t> at) {
    for (uint64_t i = 0; i < keys; ++i) {
      std::string k = key_of(i);
      auto got = at ? db->get_at(kUser, k, *at) : db->get(kUser, k);
      ASSERT_TRUE(got.ok());
      auto it = want.find(k);
      if (it == want.end())
        ASSERT_FALSE(got->has_value()) << k << (at ? " at snapshot" : "");
      else
        ASSERT_EQ(got->value_or("<absent>"), u64(it->second)) << k << (at ? " at snapshot" : "");
    }
  };
  check(ref, std::nullopt);
  for (const auto& [seq, want] : snaps) check(want, seq);
  EXPECT_TRUE(exec_log.contains("[Compaction] merge stats:"));
  EXPECT_TRUE(exec_log.contains("[Compaction] trivial move:"));
  for (const auto& [seq, want] : snaps) db->release_snapshot(seq);
  db->close();
  db.reset();
  expect_only_live_tables(dir.path());
}

// Compaction keeps the sequence an entry was written at, also in the bottom level: conditional
// writes compare against it.
TEST(DbCompaction, BottomLevelKeepsTheSequenceAKeyWasWrittenAt) {
  DbDir dir;
  // Levels 1-5 are over their targets as soon as they hold anything: tables sink to level 6.
  std::ofstream(dir.path() + "/config.yaml") << "options:\n"
                                             << "  level0_file_num_compaction_trigger: 1\n"
                                             << "user_cf:\n"
                                             << "  target_file_size: 65536\n"
                                             << "  level_compaction_dynamic_size: false\n"
                                             << "  compression: lz4\n"
                                             << "compaction_style:\n"
                                             << "  Level:\n"
                                             << "    max_level_sizes: [1, 1, 1, 1, 1, 1000000000]\n";
  LogCapture exec_log("corvane::engine::compaction::executor");
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  auto seq_of = [&](const std::string& k) {
    auto r = db->get_with_seq(kUser, k);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->second : 0;
  };
  auto only_in_bottom_level = [&] {
    auto v = db->current_version(kUser);
    for (int level = 0; level < 6; ++level)
      if (!v->files(level).empty()) return false;
    return !v->files(6).empty();
  };
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  ASSERT_TRUE(db->put(kUser, "b", "1").ok());
  const uint64_t seq_a = seq_of("a");
  ASSERT_GT(seq_a, 0u);
  wait_quiescent(*db);
  ASSERT_TRUE(only_in_bottom_level());
  EXPECT_EQ(seq_of("a"), seq_a);
  // A newer version of "b" meets the bottom table: a merge that writes level 6 anew.
  ASSERT_TRUE(db->put(kUser, "b", "2").ok());
  const uint64_t seq_b = seq_of("b");
  ASSERT_GT(seq_b, seq_a);
  wait_quiescent(*db);
  ASSERT_TRUE(only_in_bottom_level());
  EXPECT_TRUE(exec_log.contains("L5->L6 upper_files=1 lower_files=1"));
  EXPECT_EQ(seq_of("a"), seq_a);
  EXPECT_EQ(seq_of("b"), seq_b);
  EXPECT_EQ(db->get(kUser, "b").value(), "2");
  // A write conditioned on the sequence read before the compaction still holds.
  WriteBatch cond;
  cond.cond_put(kUser, "a", "2", 0, engine::WriteCondition(engine::WriteCondition::IfSeqEquals{seq_a}));
  EXPECT_TRUE(db->conditional_write(std::move(cond)).ok());
  db->close();
  db.reset();
  // And so does the reopened database, which reads the tables only.
  db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(seq_of("b"), seq_b);
  db->close();
}

TEST(DbCompaction, KilledDuringCompactionLosesAndResurrectsNothing) {
  DbDir dir;
  dir.write_config(32 << 10, 1, 1 << 20);  // slowed compactions: the kill lands inside one
  const uint64_t keys = 2000;
  auto value = [](uint64_t round) { return std::to_string(round) + std::string(30, 'x'); };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto db = open_db(dir.path());
    if (!db) ::_exit(2);
    auto write_round = [&](uint64_t round) {
      for (uint64_t i = 0; i < keys; ++i) {
        if (i % 7 == 0 && round >= 2) {
          if (round == 2 && !db->del(kUser, key_of(i)).ok()) ::_exit(3);
        } else if (!db->put(kUser, key_of(i), value(std::min<uint64_t>(round, 2))).ok()) {
          ::_exit(3);
        }
      }
    };
    for (uint64_t round = 0; round < 3; ++round) write_round(round);
    // Without a write-ahead log only tables are durable: flush everything, then tell the parent.
    if (!db->flush(kUser).ok()) ::_exit(4);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(5);
    // Keep flushing the same values so that compactions keep running until the kill.
    for (;;) {
      write_round(3);
      (void)db->flush(kUser);
    }
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  bool child_ready = ::poll(&pfd, 1, 120'000) == 1;
  char c = 0;
  if (child_ready) child_ready = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (child_ready) {
    // Wait for a compaction output under way (or give up waiting after a while), then kill.
    bool writing = false;
    for (int i = 0; i < 400 && !writing; ++i) {
      for (const auto& e : fs::directory_iterator(dir.path() + "/sst"))
        if (e.path().extension() == ".tmp") writing = true;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(child_ready) << "child did not finish its writes";
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  for (uint64_t i = 0; i < keys; ++i) {
    auto got = db->get(kUser, key_of(i));
    ASSERT_TRUE(got.ok());
    if (i % 7 == 0)
      EXPECT_FALSE(got->has_value()) << key_of(i) << " resurrected";
    else
      EXPECT_EQ(got->value_or("<lost>"), value(2)) << key_of(i);
  }
  db->close();
  db.reset();
  // Outputs the MANIFEST never named are not left among the live tables.
  expect_only_live_tables(dir.path());
}

}  // namespace
}  // namespace corvane::db

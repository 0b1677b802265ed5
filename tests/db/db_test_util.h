#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_impl.h"

namespace corvane::db::testing {

// A fresh directory under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / "corvane_db_tests";
    std::filesystem::create_directories(base);
    std::string tmpl = (base / "XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline DbOptions wal_options(bool sync = false) {
  DbOptions o;
  o.enable_write_ahead_log = true;
  o.write.sync = sync;
  return o;
}

inline std::shared_ptr<DbImpl> must_open(const std::string& path, std::optional<DbOptions> opts,
                                         bool compaction_paused = false) {
  DbImpl::OpenArgs args;
  args.options = std::move(opts);
  args.compaction_paused = compaction_paused;
  args.merge_operators["counter"] = std::make_shared<engine::U64AddOperator>();
  auto db = DbImpl::open(path, std::move(args));
  if (!db.ok()) ADD_FAILURE() << "open failed: " << db.error().to_string();
  return db.ok() ? *db : nullptr;
}

inline std::optional<std::string> get_or_die(Db& db, uint32_t cf, std::string_view key) {
  auto r = db.get(cf, key);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : std::nullopt;
}

// A thread that puts "k<8 digits>" -> 200 bytes into one column family, one key after the
// other, until stopped; counts the acknowledged puts.
class SteadyWriter {
 public:
  SteadyWriter(DbImpl& db, uint32_t cf)
      : thread_([this, &db, cf] {
          for (uint64_t i = 0; !stop_.load(); ++i) {
            auto st = db.put(cf, key(i), std::string(200, 'v'));
            if (!st.ok()) {
              ADD_FAILURE() << "put failed: " << st.error().to_string();
              return;
            }
            written_.fetch_add(1);
          }
        }) {}
  ~SteadyWriter() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t written() const { return written_.load(); }
  static std::string key(uint64_t i) { return fmt::format("k{:08}", i); }

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // declared last: starts once the counters exist
};

}  // namespace corvane::db::testing

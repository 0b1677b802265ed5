#pragma once
// Fixture of the version-set tests: a database directory with its table directory and cache.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "../sst/sst_test_util.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"
#include "util/logging.h"

namespace corvane::engine::version::testing {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void spit(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Collects the lines of one logger while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : target_(target), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    util::detail::add_target_sink(target_, sink_);
  }
  ~LogCapture() { util::detail::remove_target_sink(target_, sink_); }
  bool contains(std::string_view text) const {
    for (const auto& l : sink_->last_formatted())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class DbDir {
 public:
  DbDir() {
    paths_.root = dir_.path().string();
    paths_.manifest_dir = dir_.file("manifest");
    paths_.sst_dir = dir_.file("sst");
    std::filesystem::create_directories(paths_.sst_dir);
  }
  const VersionSetPaths& paths() const { return paths_; }
  std::string manifest() const { return paths_.manifest_dir + "/MANIFEST-000001"; }
  std::string current() const { return paths_.root + "/CURRENT"; }

  DbResult<std::shared_ptr<VersionSet>> open(const MergeOperatorMap& ops = {}) {
    auto cache = std::make_shared<sst::TableCache>(paths_.sst_dir, std::make_shared<sst::BlockCache>(1 << 20, 4),
                                                   nullptr, 64);
    return VersionSet::recover(paths_, cache, ops);
  }
  std::shared_ptr<VersionSet> must_open() {
    auto r = open();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : nullptr;
  }

  // Writes a small table file and returns its record (level-0 install edit material).
  FileMetaData table(uint64_t number, const std::string& user_key, const std::optional<std::string>& cf_dir = {},
                     bool graph_name = false) {
    std::filesystem::path dir(paths_.sst_dir);
    if (cf_dir) dir /= *cf_dir;
    std::filesystem::create_directories(dir);
    std::string path = (dir / sst::table_file_name(number, graph_name)).string();
    return sst::testing::build_table(path, number, {{make_internal_key(user_key, number, ValueType::Put), "v"}});
  }

 private:
  sst::testing::ScratchDir dir_;
  VersionSetPaths paths_;
};

inline VersionEdit file_edit(uint32_t cf, uint8_t level, const FileMetaData& f) {
  VersionEdit e;
  e.cf_id = cf;
  e.add_files.emplace_back(level, f);
  e.next_file_number = f.file_number + 1;
  return e;
}

inline DbStatus apply(VersionSet& vs, VersionEdit e, bool sync = true) {
  std::vector<VersionEdit> v;
  v.push_back(std::move(e));
  return vs.log_and_apply(std::move(v), sync);
}

}  // namespace corvane::engine::version::testing

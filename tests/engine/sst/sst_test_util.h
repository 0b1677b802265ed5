#pragma once
// Fixtures shared by the table tests: a scratch directory and a one-call table writer.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/file.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/table_builder.h"
#include "support/test_size.h"

namespace corvane::engine::sst::testing {

inline std::string hex(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

using corvane::testing::long_run;

class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("corvane_sst_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct BuildOptions {
  uint32_t block_size = kDefaultBlockSize;
  uint32_t restart_interval = kDefaultRestartInterval;
  CompressionType compression = CompressionType::Lz4Compression;
  std::shared_ptr<const FilterPolicy> filter = default_filter_policy();
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries as a table at `path`; returns the file record.
inline FileMetaData build_table(const std::string& path, uint64_t number, const Entries& entries,
                                const BuildOptions& opt = {}) {
  std::string tmp = path + ".tmp";
  auto w = open_writable_file(tmp, kTableWriteBuffer);
  EXPECT_TRUE(w.ok());
  std::unique_ptr<FilterBlockBuilder> fb;
  if (opt.filter) fb = std::make_unique<FilterBlockBuilder>(opt.filter);
  TableBuilder b(number, std::move(*w), opt.block_size, opt.restart_interval, std::move(fb), opt.compression);
  for (const auto& [k, v] : entries) {
    auto st = b.add(k, v);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
  }
  auto r = std::move(b).finish();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  auto& [meta, writer] = *r;
  EXPECT_TRUE(writer->flush().ok());
  auto st = atomic_write::commit(*writer, tmp, path);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return std::move(meta);
}

inline std::string user_key(uint64_t i) {
  char buf[24];
  snprintf(buf, sizeof(buf), "user%012llu", static_cast<unsigned long long>(i));
  return buf;
}

}  // namespace corvane::engine::sst::testing

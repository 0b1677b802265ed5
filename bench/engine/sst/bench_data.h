#pragma once
// The data set shared by the table benchmarks: fixed-width keys and 100-byte values, half random
// and half repeated (compressible like typical payloads).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace corvane::bench_data {

inline constexpr size_t kValueSize = 100;
inline constexpr uint64_t kBuildEntries = 200000;
inline constexpr uint64_t kReadEntries = 500000;

inline std::string user_key(uint64_t i) {
  char buf[24];
  snprintf(buf, sizeof(buf), "key%013llu", static_cast<unsigned long long>(i));
  return buf;
}

// A scratch directory of this process, removed at exit.
inline std::string bench_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("corvane_sst_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("corvane_sst_bench_" + std::to_string(::getpid())),
                                  ec);
    });
    return d.string();
  }();
  return dir;
}

// A pool of values keeps value generation out of the measured time.
inline const std::string& value_for(uint64_t i) {
  static const std::vector<std::string> pool = [] {
    std::vector<std::string> p;
    std::mt19937_64 rng(7);
    for (int k = 0; k < 4096; ++k) {
      std::string v(kValueSize, 'x');
      for (size_t j = 0; j < kValueSize / 2; ++j) v[j] = static_cast<char>('a' + rng() % 26);
      p.push_back(std::move(v));
    }
    return p;
  }();
  return pool[i % pool.size()];
}

}  // namespace corvane::bench_data

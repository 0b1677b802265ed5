#pragma once
// Helpers of the Raft WAL tests: scratch directories, captured log lines and hand-framed block
// logs (built here without the log writer, so golden files do not depend on the code under test).
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "raft/wal/floor_manifest.h"
#include "util/logging.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::raft::wal::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "raftwal-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// Collects the lines logged under "corvane::raft::wal" while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { util::detail::add_target_sink(wal_log()->name(), sink_); }
  ~LogCapture() { util::detail::remove_target_sink(wal_log()->name(), sink_); }
  bool contains(const std::string& part, spdlog::level::level_enum level = spdlog::level::trace) const {
    std::lock_guard lock(sink_->mu);
    for (const auto& [lvl, text] : sink_->lines) {
      if (lvl >= level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Frames records into a block log by hand: 32 KiB blocks, 7-byte headers (CRC-32C of type byte
// and payload, length u16, type), zero filler when fewer than 7 bytes remain.
class HandFramer {
 public:
  void add(const std::string& payload) {
    size_t left = payload.size();
    size_t pos = 0;
    bool first = true;
    while (true) {
      size_t room = 32768 - block_off_;
      if (room < 7) {
        out_.append(room, '\0');
        block_off_ = 0;
        room = 32768;
      }
      size_t avail = room - 7;
      size_t n = std::min(left, avail);
      bool more = left > avail;
      uint8_t type = first ? (more ? 2 : 1) : (more ? 3 : 4);
      fragment(type, payload.substr(pos, n));
      pos += n;
      left -= n;
      first = false;
      if (!more) return;
    }
  }
  const std::string& bytes() const { return out_; }
  size_t fragments() const { return fragments_; }

 private:
  void fragment(uint8_t type, const std::string& data) {
    char t = static_cast<char>(type);
    uint32_t crc = crc32c::extend(crc32c::value(&t, 1), data.data(), data.size());
    put_fixed32(&out_, crc);
    put_fixed16(&out_, static_cast<uint16_t>(data.size()));
    out_.push_back(t);
    out_ += data;
    block_off_ += 7 + data.size();
    ++fragments_;
  }
  std::string out_;
  size_t block_off_ = 0;
  size_t fragments_ = 0;
};

}  // namespace corvane::raft::wal::testing

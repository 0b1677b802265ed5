// An in-memory file system with the durability rules of a real disk, for the simulator: file
// data survives a crash only up to its last sync (plus, at random, part of what was written
// after it, as a torn tail), and a created, removed or renamed directory entry survives only
// once its directory was synced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/file_system.h"

namespace corvane::raft::sim {

class MemFileSystem final : public io::FileSystem {
 public:
  struct Node {
    std::string data;     // what reads see
    std::string durable;  // what a crash leaves (before the torn tail)
  };

  Result<std::unique_ptr<io::File>> open(const std::string& path, io::OpenMode mode) override;
  Status create_dirs(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<io::FileInfo> stat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status sync_dir(const std::string& path) override;

  // Power loss: every file falls back to its synced data plus a random prefix of the bytes
  // written after the sync, and the directories to their synced entries.
  void crash(std::mt19937_64& rng);
  // Bytes written and not yet synced, over all files.
  uint64_t unsynced_bytes() const;

 private:
  std::map<std::string, std::shared_ptr<Node>> live_;
  std::map<std::string, std::shared_ptr<Node>> durable_names_;
  std::set<std::string> dirs_;
};

}  // namespace corvane::raft::sim

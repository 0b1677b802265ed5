#pragma once
// The record that describes one table file of a column family.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::engine::sst {

enum class FileType : uint8_t { Sst = 0, GraphSst = 1 };

inline constexpr int32_t kDefaultAllowedSeeks = 1073741824;

struct FileMetaData {
  uint64_t file_number = 0;
  uint64_t file_size = 0;
  uint64_t num_entries = 0;
  std::string smallest_key;  // internal keys
  std::string largest_key;
  int32_t allowed_seeks = kDefaultAllowedSeeks;
  // Shared by every record built from the same edit entry.
  std::shared_ptr<std::atomic<bool>> being_compacted = std::make_shared<std::atomic<bool>>(false);
  FileType file_type = FileType::Sst;
  uint64_t covered_raft_index = 0;
  std::optional<uint32_t> graph_sub;

  static FileMetaData make(uint64_t number, uint64_t size, uint64_t entries, std::string smallest,
                           std::string largest, int32_t allowed_seeks = kDefaultAllowedSeeks) {
    FileMetaData f;
    f.file_number = number;
    f.file_size = size;
    f.num_entries = entries;
    f.smallest_key = std::move(smallest);
    f.largest_key = std::move(largest);
    f.allowed_seeks = allowed_seeks;
    return f;
  }
};

}  // namespace corvane::engine::sst

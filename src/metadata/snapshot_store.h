// Durable snapshot files of the metadata state: "snapshot_" + 20-digit index + ".bin" in the
// directory "metadata" of the data directory, framed with the magic "MQSN" and a CRC-32.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/types.h"
#include "util/status.h"

namespace corvane::metadata {

struct ParsedMetadataSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  uint32_t version = 0;
  std::string_view payload;  // view into the file image
};

struct LoadedMetadataSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  MetadataState state;
};

struct RawMetadataSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  uint32_t version = 0;
  std::string payload;
};

class MetadataSnapshotStore {
 public:
  virtual ~MetadataSnapshotStore() = default;
  virtual Status save_metadata_snapshot(uint64_t index, uint64_t term, const MetadataState& state) = 0;
  virtual Result<std::optional<LoadedMetadataSnapshot>> load_metadata_snapshot() = 0;
  virtual Result<std::optional<RawMetadataSnapshot>> read_latest_metadata_snapshot() = 0;
  virtual Status purge_metadata_snapshots_below(uint64_t index) = 0;
};

class FileMetadataSnapshotStore final : public MetadataSnapshotStore {
 public:
  explicit FileMetadataSnapshotStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status save_metadata_snapshot(uint64_t index, uint64_t term, const MetadataState& state) override;
  Result<std::optional<LoadedMetadataSnapshot>> load_metadata_snapshot() override;
  Result<std::optional<RawMetadataSnapshot>> read_latest_metadata_snapshot() override;
  Status purge_metadata_snapshots_below(uint64_t index) override;

  // Snapshot files by index ascending. A missing directory lists as empty; any other listing
  // failure is an error.
  Result<std::vector<std::pair<uint64_t, std::filesystem::path>>> list_metadata_snapshots() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Creates <data_dir>/metadata with its parents and returns the store over it.
Result<std::shared_ptr<FileMetadataSnapshotStore>> open_metadata_snapshot_store(const std::filesystem::path& data_dir);

Result<ParsedMetadataSnapshot> parse_metadata_snapshot(std::string_view image);
std::string metadata_snapshot_file_name(uint64_t index);
std::optional<uint64_t> parse_metadata_snapshot_file_name(std::string_view name);

// Builds the frame around a payload (version, index, term, payload, CRC-32).
std::string frame_metadata_snapshot(uint32_t version, uint64_t index, uint64_t term, std::string_view payload);

// After a load from a file: the "system" namespace and database exist, column families carry
// their scope and type, and the id counters lie above every id in use.
void normalize_loaded_state(MetadataState& st);

}  // namespace corvane::metadata

#pragma once
// What the background compaction machinery needs from an open database. The database implements
// it; commands hold it only through a weak reference.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/compaction/apply.h"
#include "engine/compaction/executor.h"
#include "engine/compaction/strategy.h"

namespace corvane::engine::version {
class VersionSet;
}

namespace corvane::engine::compaction {

struct CompactionSettings {
  bool universal = false;  // no leveled strategy under the universal style
  LeveledCompactionConfig leveled;
  ExecutorOptions executor;
  uint64_t max_background_compactions = 1;
};

class CompactionHost {
 public:
  virtual ~CompactionHost() = default;
  virtual std::shared_ptr<version::VersionSet> compaction_version_set() const = 0;
  // Ascending sequences of the held snapshots.
  virtual std::vector<uint64_t> snapshot_sequences() const = 0;
  virtual CompactionSettings compaction_settings() const = 0;
  virtual ApplyContext compaction_apply_context() = 0;
  virtual bool compaction_host_closed() const = 0;
  // Housekeeping of the periodic tick beyond compaction (obsolete files and the like); returns
  // the number of obsolete files removed.
  virtual uint64_t sweep_obsolete_files() { return 0; }
  // While paused (tests and tools), scans schedule nothing.
  virtual bool compaction_paused() const { return false; }
};

}  // namespace corvane::engine::compaction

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

// The level-0 thresholds the compaction scan ranks column families by.
struct Level0Triggers {
  uint64_t compaction_trigger = 4;   // level-0 files that make a column family eligible
  uint64_t stop_writes_trigger = 0;  // divisor of the scan score; 0: the compaction trigger
};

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
  virtual Level0Triggers level0_triggers() const { return {compaction_settings().leveled.level0_trigger, 0}; }
  // Whether the flush configuration of a graph column family is registered; until it is, the
  // family's compactions are deferred.
  virtual bool graph_flush_config_registered(uint32_t /*cf_id*/) const { return false; }
  // Makes the appends of every open value log durable (each tick).
  virtual void sync_value_logs() {}
};

}  // namespace corvane::engine::compaction

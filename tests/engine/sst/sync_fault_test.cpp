// A file is published only when its data and its directory entry reached the disk.
#include <gtest/gtest.h>

#include "engine/sst/atomic_write.h"
#include "support/publish_sync_cases.h"

namespace corvane::engine::sst::atomic_write {
namespace {

TEST(AtomicWriteSyncFault, FailedSyncFailsThePublication) {
  corvane::testing::expect_publication_follows_sync_faults(
      "sst-sync", [](const std::string& path) { return write_file(path, "payload"); });
}

}  // namespace
}  // namespace corvane::engine::sst::atomic_write

// A file is published only when its data and its directory entry reached the disk.
#include <gtest/gtest.h>

#include "engine/compaction/file_commit.h"
#include "support/publish_sync_cases.h"

namespace corvane::engine::compaction {
namespace {

TEST(FileCommitSyncFault, FailedSyncFailsThePublication) {
  corvane::testing::expect_publication_follows_sync_faults(
      "compaction-sync", [](const std::string& path) { return write_file_atomically(path, "payload"); });
}

}  // namespace
}  // namespace corvane::engine::compaction

// Directory flushes of the version set, observed and failed on purpose by replacing fsync for
// this test binary.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/version/delete_source.h"
#include "engine/version/manifest.h"
#include "support/fsync_fault.h"
#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using corvane::testing::was_synced;

TEST(DirSyncTest, FreshDatabaseFlushesTheManifestDirectory) {
  testing::DbDir db;
  corvane::testing::clear_synced();
  auto vs = db.open();
  ASSERT_TRUE(vs.ok()) << vs.error().to_string();
  // CURRENT names the new MANIFEST, so the MANIFEST's directory entry must be durable too.
  EXPECT_TRUE(was_synced(db.paths().root));
  EXPECT_TRUE(was_synced(db.paths().manifest_dir));
}

TEST(DirSyncTest, DeleteSourceInANewFamilyDirectoryFlushesBothDirectories) {
  testing::DbDir db;
  corvane::testing::clear_synced();
  DeleteSource set;
  set.insert(std::nullopt, 42);
  ASSERT_TRUE(write_delete_source(db.paths().sst_dir, 3, "cf-000009", set).ok());
  EXPECT_TRUE(was_synced(db.paths().sst_dir)) << "entry of the new family directory";
  EXPECT_TRUE(was_synced(db.paths().sst_dir + "/cf-000009")) << "entry of the file";
}

// Every directory sync of the version set is needed for what it makes durable: a failed one is an
// error of the operation, never only a log line.
TEST(DirSyncFaultTest, FailedDirectorySyncFailsTheOperation) {
  struct Case {
    const char* name;
    std::string (*target)(const VersionSetPaths&);
    DbStatus (*run)(testing::DbDir&);
  };
  const Case cases[] = {
      {"fresh open, root (CURRENT rename)", [](const VersionSetPaths& p) { return p.root; },
       [](testing::DbDir& db) -> DbStatus {
         auto vs = db.open();
         if (!vs.ok()) return std::move(vs).error();
         return {};
       }},
      {"fresh open, manifest directory", [](const VersionSetPaths& p) { return p.manifest_dir; },
       [](testing::DbDir& db) -> DbStatus {
         auto vs = db.open();
         if (!vs.ok()) return std::move(vs).error();
         return {};
       }},
      {"write CURRENT", [](const VersionSetPaths& p) { return p.root; },
       [](testing::DbDir& db) { return write_current(db.paths().root, "MANIFEST-000001"); }},
      {"torn-tail truncation", [](const VersionSetPaths& p) { return p.sst_dir; },
       [](testing::DbDir& db) {
         const std::string path = db.paths().sst_dir + "/torn";
         std::ofstream(path, std::ios::binary) << "0123456789";
         return truncate_torn_tail(path, 4);
       }},
      {"delete source in a new family directory", [](const VersionSetPaths& p) { return p.sst_dir; },
       [](testing::DbDir& db) {
         DeleteSource set;
         set.insert(std::nullopt, 42);
         return write_delete_source(db.paths().sst_dir, 3, "cf-000009", set);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DbDir db;
    corvane::testing::FsyncFault fault(c.target(db.paths()), EIO);
    DbStatus st = c.run(db);
    ASSERT_FALSE(st.ok()) << "succeeded with its directory unsynced";
    EXPECT_NE(st.error().to_string().find("fsync directory"), std::string::npos) << st.error().to_string();
    EXPECT_GT(fault.hits(), 0);
  }
}

}  // namespace
}  // namespace corvane::engine::version

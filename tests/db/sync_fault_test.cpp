// A failed directory fsync under the database reaches the caller as an error.
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "db_test_util.h"
#include "support/fsync_fault.h"

namespace corvane::db {
namespace {

using corvane::testing::FsyncFault;
using testing::must_open;
using testing::TempDir;
using testing::wal_options;

constexpr uint32_t kUser = engine::version::kUserCfId;

TEST(DbSyncFault, CheckpointFailsWhenAnyOfItsDirectoriesCannotBeSynced) {
  // Each directory of the checkpoint holds entries a restore relies on.
  for (const std::string sub : {"", "/sst", "/wal", "/manifest"}) {
    SCOPED_TRACE("directory: cp" + sub);
    TempDir dir;
    auto db = must_open(dir.sub("db"), wal_options());
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->put(kUser, fmt::format("k{:02}", i), "v").ok());
    const std::string cp = dir.sub("cp");
    FsyncFault fault(cp + sub, EIO);
    auto info = db->create_checkpoint(cp, CheckpointOptions{std::nullopt, false, true});
    ASSERT_FALSE(info.ok()) << "a checkpoint whose directory was not synced was reported as written";
    EXPECT_NE(info.error().to_string().find("fsync directory"), std::string::npos) << info.error().to_string();
    EXPECT_GT(fault.hits(), 0);
  }
}

TEST(DbSyncFault, OpenFailsWhenTheWalDirectoryCannotBeSynced) {
  TempDir dir;
  const std::string root = dir.sub("db");
  std::string wal_dir;
  {
    auto db = must_open(root, wal_options());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->put(kUser, "k", "v").ok());
    wal_dir = db->paths().wal_dir;
  }
  FsyncFault fault(wal_dir, EIO);
  DbImpl::OpenArgs args;
  args.options = wal_options();
  auto db = DbImpl::open(root, std::move(args));
  ASSERT_FALSE(db.ok()) << "a new WAL segment whose directory entry is not durable was used";
  EXPECT_NE(db.error().to_string().find("fsync directory"), std::string::npos) << db.error().to_string();
}

}  // namespace
}  // namespace corvane::db

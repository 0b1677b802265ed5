#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/backup.h"
#include "db/db_impl.h"
#include "db_test_util.h"
#include "engine/version/checkpoint_meta.h"
#include "engine/version/delete_source.h"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using testing::get_or_die;
using testing::must_open;
using testing::TempDir;
using testing::wal_options;

constexpr uint32_t kUser = engine::version::kUserCfId;

// A graph column family with one deleted id recorded in its delete source.
uint32_t add_graph_deletion(DbImpl& db, uint64_t deleted_id) {
  auto cf = db.create_column_family_with_type("g:people", {}, kCfTypeGraph);
  EXPECT_TRUE(cf.ok());
  uint32_t id = (*cf)->id();
  engine::version::DeleteSource ds(true);
  ds.insert(std::nullopt, deleted_id);
  uint64_t gen = db.version_set()->new_file_number();
  auto path = engine::version::delete_source_path(db.paths().sst_dir, gen, (*cf)->dir());
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << ds.encode();
  engine::version::VersionEdit e;
  e.cf_id = id;
  e.cf_type = engine::version::CfType::Graph;
  e.delete_source_gen = gen;
  std::vector<engine::version::VersionEdit> edits;
  edits.push_back(std::move(e));
  EXPECT_TRUE(db.version_set()->log_and_apply(std::move(edits), true).ok());
  (*cf)->raise_delete_source_gen(gen);
  return id;
}

TEST(DbCheckpoint, FullCheckpointLayoutAndReopen) {
  TempDir dir;
  const std::string cp = dir.sub("cp");
  uint32_t graph_cf = 0;
  {
    auto db = must_open(dir.sub("db"), wal_options());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->put(kUser, fmt::format("k{:04}", i), std::to_string(i)).ok());
    ASSERT_TRUE(db->del(kUser, "k0007").ok());
    graph_cf = add_graph_deletion(*db, 4242);
    auto info = db->create_checkpoint(cp, CheckpointOptions{std::nullopt, false, true});
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_GT(info->file_count, 0u);
    EXPECT_GT(info->bytes_copied, 0u);
    // Refused targets: the live root, a directory inside it, a non-empty directory.
    for (const auto& bad : {dir.sub("db"), dir.sub("db/sst/inner"), cp}) {
      auto r = db->create_checkpoint(bad, {});
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(r.error().kind(), engine::DbErrorKind::kInvalidArgument);
    }
    db->close();
  }
  EXPECT_TRUE(fs::exists(cp + "/CURRENT"));
  EXPECT_TRUE(fs::exists(cp + "/manifest/MANIFEST-000001"));
  EXPECT_TRUE(fs::exists(cp + "/CHECKPOINT_META.json"));
  size_t ssts = 0, dels = 0;
  for (const auto& e : fs::directory_iterator(cp + "/sst")) {
    ssts += e.path().extension() == ".sst";
    dels += e.path().extension() == ".del";
  }
  EXPECT_GT(ssts, 0u);
  EXPECT_EQ(dels, 1u);
  auto meta = engine::version::load_checkpoint_meta(cp);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->kind, engine::version::CheckpointKind::Full);
  EXPECT_FALSE(meta->parent_checkpoint_id.has_value());
  EXPECT_EQ(meta->files.size(), ssts);
  EXPECT_GE(meta->cf_count, 3u);
  std::ifstream in(cp + "/CHECKPOINT_META.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, meta->to_json());

  auto db = must_open(cp, std::nullopt);
  EXPECT_EQ(get_or_die(*db, kUser, "k0199"), "199");
  EXPECT_EQ(get_or_die(*db, kUser, "k0007"), std::nullopt);
  auto g = db->version_set()->column_family(graph_cf);
  ASSERT_TRUE(g.ok());
  EXPECT_NE((*g)->delete_source_gen(), 0u);
  std::lock_guard lk((*g)->delete_source_mutex());
  auto ids = (*g)->delete_source().ids_of_sub(0);
  EXPECT_EQ(ids, std::vector<uint64_t>{4242});
}

TEST(DbBackup, RootIsResolvedUnderTheBaseDirectory) {
  struct Case {
    const char* requested;
    bool ok;
    const char* expect;
  };
  const Case cases[] = {
      {"", true, "/data/backups"},
      {"nightly", true, "/data/backups/nightly"},
      {"a/b", true, "/data/backups/a/b"},
      {"/etc", false, ""},
      {"../escape", false, ""},
      {"a/../../x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = resolve_backup_root("/data/backups", c.requested);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.expect);
  }
  unsetenv(kBackupBaseDirEnv);
  EXPECT_EQ(backup_base_dir("/srv/data"), "/srv/data/backups");
}

void make_committed(const std::string& path) {
  fs::create_directories(path);
  engine::version::CheckpointMeta m;
  std::ofstream(path + "/CHECKPOINT_META.json") << m.to_json();
}

void age(const std::string& path, int seconds) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ::utimes(path.c_str(), tv);
}

TEST(DbBackup, PruningKeepsOwnNewestAndSkipsOthers) {
  TempDir dir;
  const std::string root = dir.sub("root");
  for (int i = 1; i <= 5; ++i) make_committed(fmt::format("{}/2026010{}T000000Z-node2", root, i));
  make_committed(root + "/20260101T000000Z-node12");
  make_committed(root + "/20260101T000000Z-node7");
  fs::create_directories(root + "/20260201T000000Z-node2");  // young, uncommitted
  fs::create_directories(root + "/20250101T000000Z-node2");  // old, uncommitted
  age(root + "/20250101T000000Z-node2", 7200);
  fs::create_directories(root + "/notes-node2");  // not an image name
  // A link named like an image, pointing at data that must survive.
  fs::create_directories(dir.sub("precious"));
  std::ofstream(dir.sub("precious/file")) << "keep";
  fs::create_directory_symlink(dir.sub("precious"), root + "/20240101T000000Z-node2");

  auto r = prune_backup_images(root, 3, 2);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, 3u);  // two oldest committed + the old uncommitted one
  EXPECT_FALSE(fs::exists(root + "/20260101T000000Z-node2"));
  EXPECT_FALSE(fs::exists(root + "/20260102T000000Z-node2"));
  EXPECT_TRUE(fs::exists(root + "/20260103T000000Z-node2"));
  EXPECT_TRUE(fs::exists(root + "/20260201T000000Z-node2"));
  EXPECT_FALSE(fs::exists(root + "/20250101T000000Z-node2"));
  EXPECT_TRUE(fs::exists(root + "/20260101T000000Z-node12"));
  EXPECT_TRUE(fs::exists(root + "/20260101T000000Z-node7"));
  EXPECT_TRUE(fs::exists(root + "/notes-node2"));
  EXPECT_TRUE(fs::exists(dir.sub("precious/file")));
  auto keep_all = prune_backup_images(root, 0, 2);
  ASSERT_TRUE(keep_all.ok());
  EXPECT_EQ(*keep_all, 0u);
}

TEST(DbBackup, CreateImageUnderBase) {
  TempDir dir;
  setenv(kBackupBaseDirEnv, dir.sub("base").c_str(), 1);
  auto db = must_open(dir.sub("db"), wal_options());
  ASSERT_TRUE(db->put(kUser, "a", "1").ok());
  Backup hook(dir.path());
  auto img = hook.create_backup_image(*db, 2, "nightly", 2);
  ASSERT_TRUE(img.ok()) << img.error().to_string();
  EXPECT_EQ(fs::path(img->first).parent_path(), fs::path(dir.sub("base/nightly")));
  EXPECT_TRUE(engine::version::load_checkpoint_meta(img->first).ok());
  EXPECT_FALSE(hook.create_backup_image(*db, 2, "../out", 2).ok());
  EXPECT_FALSE(hook.create_backup_image(*db, 2, "/tmp/abs", 2).ok());
  unsetenv(kBackupBaseDirEnv);
}

}  // namespace
}  // namespace corvane::db

#include "metadata/snapshot_store.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "metadata/snapshot_codec.h"

namespace corvane::metadata {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SnapshotStore, KeepsTheTwoNewestAndFallsBackPastCorruption) {
  auto data = testing::temp_dir("store");
  auto store = open_metadata_snapshot_store(data);
  ASSERT_TRUE(store.ok()) << store.status();
  MetadataState st = testing::reference_state();
  for (uint64_t idx : {5, 6, 7}) {
    st.registry_epoch = idx;
    ASSERT_TRUE((*store)->save_metadata_snapshot(idx, 2, st).ok());
  }
  fs::path dir = data / "metadata";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"snapshot_00000000000000000006.bin", "snapshot_00000000000000000007.bin"}));
  for (const auto& name : names_in(dir)) {
    std::string image = testing::slurp(dir / name);
    EXPECT_EQ(image.substr(0, 4), "MQSN");
    int rc = 0;
    std::string out = testing::run(
        "/usr/bin/python3 -c 'import sys,zlib,struct; d=open(sys.argv[1],\"rb\").read(); "
        "print(zlib.crc32(d[:-4]) == struct.unpack(\"<I\", d[-4:])[0])' " +
            (dir / name).string(),
        &rc);
    EXPECT_EQ(out, "True\n") << name;
  }

  auto loaded = (*store)->load_metadata_snapshot();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 7u);
  EXPECT_EQ((*loaded)->term, 2u);
  EXPECT_EQ((*loaded)->state.registry_epoch, 7u);
  EXPECT_EQ((*loaded)->state.range_index.size(), 1u);

  auto raw = (*store)->read_latest_metadata_snapshot();
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->index, 7u);
  EXPECT_EQ((*raw)->version, 2u);
  EXPECT_EQ((*raw)->payload.substr(0, 3), std::string("\xde\x00\x12", 3));

  // A flipped payload byte in the newest file: the load takes the older one.
  fs::path newest = dir / "snapshot_00000000000000000007.bin";
  std::string image = testing::slurp(newest);
  image[40] = static_cast<char>(image[40] ^ 0x01);
  testing::spit(newest, image);
  auto parsed = parse_metadata_snapshot(image);
  EXPECT_EQ(std::string(parsed.status().message()).rfind("snapshot CRC mismatch: stored=0x", 0), 0u);
  loaded = (*store)->load_metadata_snapshot();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 6u);

  // Every file bad: a load error naming the count, the newest index and the oldest file's fault.
  testing::spit(dir / "snapshot_00000000000000000006.bin", std::string(35, 'x'));
  testing::spit(dir / "snapshot_5.bin", "MQSN");
  loaded = (*store)->load_metadata_snapshot();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(std::string(loaded.status().message()),
            "all 3 persisted metadata snapshot(s) failed to load (highest covered index=7); refusing to boot an empty "
            "metadata state. last error: " +
                (dir / "snapshot_5.bin").string() + " (decode): snapshot too small: 4 bytes");
  EXPECT_FALSE((*store)->read_latest_metadata_snapshot().ok()) << "no fallback to older files";
  ASSERT_TRUE((*store)->purge_metadata_snapshots_below(7).ok());
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"snapshot_00000000000000000007.bin"}));
  fs::remove_all(data);
}

TEST(SnapshotStore, FrameChecks) {
  std::string good = frame_metadata_snapshot(2, 9, 1, "payload");
  EXPECT_EQ(good.size(), 7u + 36u);
  auto p = parse_metadata_snapshot(good);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->payload, "payload");
  EXPECT_EQ(p->index, 9u);
  std::string v3 = frame_metadata_snapshot(3, 9, 1, "payload");
  std::string longer = good;
  longer[24] = 8;
  struct Case {
    std::string image, err;
  } cases[] = {
      {std::string(35, 'M'), "snapshot too small: 35 bytes"},
      {"XQSN" + good.substr(4), "bad snapshot magic"},
      {v3, "unsupported snapshot version: 3"},
      {longer, "snapshot size mismatch: expected 44, got 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_metadata_snapshot(c.image).status().message(), c.err);
}

TEST(SnapshotStore, FileNames) {
  struct Case {
    std::string name;
    std::optional<uint64_t> index;
  } cases[] = {
      {"snapshot_42.bin", 42},
      {"snapshot_00000000000000000042.bin", 42},
      {"snapshot_+7.bin", 7},
      {"snapshot_.bin", std::nullopt},
      {"snapshot_-1.bin", std::nullopt},
      {"snapshot_42.tmp", std::nullopt},
      {"snapshot_99999999999999999999.bin", std::nullopt},
      {"snapshot_18446744073709551615.bin", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_metadata_snapshot_file_name(c.name), c.index) << c.name;
  EXPECT_EQ(metadata_snapshot_file_name(42), "snapshot_00000000000000000042.bin");
}

TEST(SnapshotStore, EmptyMissingAndUnlistableDirectories) {
  auto data = testing::temp_dir("store_empty");
  FileMetadataSnapshotStore missing(data / "nothing");
  auto r = missing.load_metadata_snapshot();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // A path that exists but cannot be listed is a load error, not an empty store.
  testing::spit(data / "file", "x");
  FileMetadataSnapshotStore broken(data / "file");
  EXPECT_FALSE(broken.load_metadata_snapshot().ok());
  fs::remove_all(data);
}

TEST(SnapshotStore, LegacyFilesAndNormalisation) {
  auto data = testing::temp_dir("store_legacy");
  auto store = open_metadata_snapshot_store(data);
  ASSERT_TRUE(store.ok());
  int rc = 0;
  std::string out = testing::run("/usr/bin/python3 " + std::string(METADATA_TEST_DIR) + "/msgpack_forms.py legacy " +
                                     (data / "legacy.bin").string(),
                                 &rc);
  ASSERT_EQ(rc, 0) << out;
  testing::spit(data / "metadata" / metadata_snapshot_file_name(3),
                frame_metadata_snapshot(1, 3, 1, testing::slurp(data / "legacy.bin")));
  auto loaded = (*store)->load_metadata_snapshot();
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << loaded.status();
  const MetadataState& st = (*loaded)->state;
  EXPECT_EQ(st.shards.at(7).cf, "cf_user");
  EXPECT_EQ(st.namespaces.count("system"), 1u);
  EXPECT_EQ(st.databases.count({"system", "default"}), 1u);
  EXPECT_EQ(st.next_cf_id, 301u) << "past the reserved id 300";

  MetadataState odd;
  odd.column_families["g:a\x1f" "b\x1f" "c"] = CfMetadata{"g:a\x1f" "b\x1f" "c", 9, {}, 0, 1, "", ""};
  odd.branches[10] = BranchMeta{10};
  odd.watches[UINT64_MAX] = WatchMeta{UINT64_MAX};
  normalize_loaded_state(odd);
  const auto& cf = odd.column_families.begin()->second;
  EXPECT_EQ(cf.namespace_, "a");
  EXPECT_EQ(cf.database, "b");
  EXPECT_EQ(odd.next_cf_id, 256u);
  EXPECT_EQ(odd.next_branch_id, 11u);
  EXPECT_EQ(odd.next_watch_id, 1u);
  fs::remove_all(data);
}

}  // namespace
}  // namespace corvane::metadata

#include <gtest/gtest.h>

#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using namespace testing;

// A MANIFEST file whose appends or syncs can be made to fail.
class FlakyFile : public WritableFile {
 public:
  Status append(std::string_view d) override {
    if (fail_append) return absl::InternalError("append: No space left on device (os error 28)");
    data += d;
    return Status();
  }
  Status flush() override { return Status(); }
  Status sync() override {
    if (fail_sync) return absl::InternalError("fsync: Input/output error (os error 5)");
    return Status();
  }
  Status close() override { return Status(); }
  bool fail_append = false;
  bool fail_sync = false;
  std::string data;
};

class VersionSetTest : public ::testing::Test {
 protected:
  void SetUp() override { vs_ = db_.must_open(); }
  CfPtr make(uint32_t id, CfType t, std::string name) { return ColumnFamilyData::make(id, t, std::move(name), vs_->table_cache()); }
  FlakyFile* flaky() {
    auto f = std::make_unique<FlakyFile>();
    FlakyFile* raw = f.get();
    vs_->replace_manifest_for_testing(std::make_unique<ManifestWriter>(std::move(f), 0, "flaky"));
    return raw;
  }
  DbDir db_;
  std::shared_ptr<VersionSet> vs_;
};

TEST_F(VersionSetTest, CreateAndDropColumnFamilies) {
  PublishedCfMap published;
  ASSERT_TRUE(vs_->create_column_family(make(7, CfType::User, "seven"), &published).ok());
  EXPECT_EQ(vs_->next_cf_id(), 8u);
  EXPECT_EQ(vs_->next_local_cf_id(), 8u);
  EXPECT_TRUE(published.load()->count(7));

  auto dup = vs_->create_column_family(make(7, CfType::User, "again"), &published);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "Column family exists: ColumnFamilyId 7 already exists");
  ASSERT_TRUE(vs_->create_column_family(make(4294967295u, CfType::User, "max"), nullptr).ok());
  EXPECT_EQ(vs_->next_cf_id(), 4294967295u);

  auto gone = vs_->drop_column_family(12, &published);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), DbErrorKind::kUnknownColumnFamily);
  EXPECT_EQ(gone.error().detail(), "ColumnFamilyId 12 not found");
  auto dropped = vs_->drop_column_family(7, &published);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ((*dropped)->name(), "seven");
  EXPECT_FALSE(published.load()->count(7));
  auto lookup = vs_->column_family(7);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().detail(), "CF id 7 not found");
}

TEST_F(VersionSetTest, GraphNamesAndDirectories) {
  struct Case {
    std::string name;
    bool graph;
  } cases[] = {{"g:people", true}, {"g:", false}, {"g:a:b", false}, {"people", false}};
  uint32_t id = 20;
  for (const auto& c : cases) {
    ASSERT_TRUE(vs_->create_column_family(make(id, CfType::Graph, c.name), nullptr).ok());
    EXPECT_EQ(vs_->is_graph_cf(id), c.graph) << c.name;
    EXPECT_EQ(vs_->try_column_family(id)->dir(), fmt::format("cf-{:06}", id));
    ++id;
  }
  EXPECT_FALSE(vs_->is_graph_cf(999));
  EXPECT_EQ(vs_->graph_covered_raft_index(999), 0u);
  EXPECT_FALSE(vs_->lookup_flush_evidence(999, 1));
  EXPECT_FALSE(make(3, CfType::User, "u")->dir());
}

TEST_F(VersionSetTest, AllocateCfIdSkipsIdsInUseAndFailsWhenExhausted) {
  ASSERT_TRUE(vs_->create_column_family(make(254, CfType::User, "a"), nullptr).ok());
  EXPECT_EQ(*vs_->allocate_cf_id(), 255u);
  EXPECT_EQ(vs_->next_local_cf_id(), 256u);
  ASSERT_TRUE(vs_->create_column_family(make(300, CfType::User, "b"), nullptr).ok());
  ASSERT_TRUE(vs_->create_column_family(make(302, CfType::User, "c"), nullptr).ok());
  // Next id is 303 after the registrations; an id in use above it is skipped.
  ASSERT_TRUE(vs_->create_column_family(make(4294967295u, CfType::User, "max"), nullptr).ok());
  auto r = vs_->allocate_cf_id();
  ASSERT_FALSE(r.ok());  // next id sits at the top of the space, which is in use
  EXPECT_NE(r.error().detail().find("exhausted"), std::string::npos);

  CfMap m;
  for (uint32_t id : {0u, 1u, 300u}) m[id] = nullptr;
  EXPECT_EQ(VersionSet::next_local_cf_id(m), 2u);
  m[17] = nullptr;
  EXPECT_EQ(VersionSet::next_local_cf_id(m), 18u);
}

TEST_F(VersionSetTest, AllocateCfIdAboveTheBandSkipsRegisteredIds) {
  for (uint32_t id = 2; id < 256; ++id) ASSERT_EQ(*vs_->allocate_cf_id(), id);
  ASSERT_TRUE(vs_->create_column_family(make(256, CfType::User, "x"), nullptr).ok());
  ASSERT_TRUE(vs_->create_column_family(make(100, CfType::User, "y"), nullptr).ok());
  EXPECT_EQ(*vs_->allocate_cf_id(), 257u);
  EXPECT_EQ(*vs_->allocate_cf_id(), 258u);
}

TEST_F(VersionSetTest, LogAndApplyInstallsVersionsAndRaisesCounters) {
  EXPECT_TRUE(vs_->log_and_apply({}, true).ok());
  auto cf = vs_->try_column_family(1);
  uint64_t versions = cf->version_counter();

  std::vector<VersionEdit> edits;
  edits.push_back(file_edit(1, 0, FileMetaData::make(40, 1, 1, "a", "b")));
  VersionEdit second;
  second.cf_id = 1;
  second.del_files.emplace_back(0, 40);
  second.add_files.emplace_back(1, FileMetaData::make(41, 1, 1, "a", "b"));
  second.next_file_number = 10;  // lower than the first edit's 41: ignored
  second.last_sequence = 500;
  second.flush_evidence = {{5, 30}, {5, 20}};
  edits.push_back(second);
  ASSERT_TRUE(vs_->log_and_apply(std::move(edits), true).ok());
  EXPECT_EQ(cf->version_counter(), versions + 2);
  EXPECT_TRUE(cf->current()->files(0).empty());
  EXPECT_EQ(cf->current()->files(1).size(), 1u);
  EXPECT_EQ(vs_->next_file_number(), 41u);
  EXPECT_EQ(vs_->last_sequence(), 500u);
  EXPECT_EQ(vs_->lookup_flush_evidence(1, 5), 30u);

  auto digest = [&](uint64_t covers, uint8_t tagbyte) {
    VersionEdit e;
    e.cf_id = 1;
    OpDigestCheckpoint cp{9, tagbyte, covers, {}};
    cp.digest[0] = tagbyte;
    e.op_digest_checkpoint = cp;
    return e;
  };
  ASSERT_TRUE(apply(*vs_, digest(120, 1)).ok());
  ASSERT_TRUE(apply(*vs_, digest(100, 2)).ok());
  EXPECT_EQ(vs_->digest_checkpoint(9)->anchor, 1u);
  ASSERT_TRUE(apply(*vs_, digest(120, 3)).ok());
  EXPECT_EQ(vs_->digest_checkpoint(9)->anchor, 3u);
  EXPECT_EQ(vs_->digest_checkpoint(9)->digest[0], 3);

  ASSERT_TRUE(vs_->record_flush_evidence(1, 1, 6, 77).ok());
  EXPECT_EQ(vs_->lookup_flush_evidence(1, 6), 77u);
}

TEST_F(VersionSetTest, CheckedInstallRunsItsCheckUnderTheLock) {
  auto cf = vs_->try_column_family(1);
  ASSERT_TRUE(apply(*vs_, file_edit(1, 1, FileMetaData::make(40, 1, 1, "a", "b"))).ok());
  auto still_there = [](const Version& v) -> DbStatus {
    for (const auto& f : v.files(1))
      if (f->file_number == 40) return {};
    return DbError::other("input 40 is gone");
  };
  VersionEdit replace;
  replace.cf_id = 1;
  replace.del_files.emplace_back(1, 40);
  replace.add_files.emplace_back(2, FileMetaData::make(41, 1, 1, "a", "b"));
  ASSERT_TRUE(vs_->log_and_apply_checked(replace, still_there).ok());
  EXPECT_EQ(cf->current()->files(2).size(), 1u);
  uint64_t versions = cf->version_counter();
  auto again = vs_->log_and_apply_checked(replace, still_there);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().detail(), "input 40 is gone");
  EXPECT_EQ(cf->version_counter(), versions);
}

TEST_F(VersionSetTest, ManifestFailureIsSticky) {
  FlakyFile* f = flaky();
  f->fail_sync = true;
  auto cf = vs_->try_column_family(1);
  auto before = cf->current();
  auto st = apply(*vs_, file_edit(1, 0, FileMetaData::make(40, 1, 1, "a", "b")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kIo);
  EXPECT_EQ(cf->current(), before);
  EXPECT_EQ(vs_->next_file_number(), 1u);

  f->fail_sync = false;  // the disk recovers, the version set does not trust the MANIFEST anymore
  auto again = apply(*vs_, file_edit(1, 0, FileMetaData::make(41, 1, 1, "a", "b")), false);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().detail().find("MANIFEST unusable"), std::string::npos);
  // One "IO error: " prefix, not one per layer.
  EXPECT_EQ(again.error().to_string().find("IO error: ", 1), std::string::npos) << again.error().to_string();
  EXPECT_FALSE(vs_->create_column_family(make(5, CfType::User, "x"), nullptr).ok());
  EXPECT_FALSE(vs_->try_column_family(5));
  EXPECT_FALSE(vs_->sync_manifest().ok());
  EXPECT_TRUE(vs_->manifest_failure().has_value());
}

TEST_F(VersionSetTest, AppendFailureLeavesStateUnchanged) {
  FlakyFile* f = flaky();
  f->fail_append = true;
  auto st = vs_->create_column_family(make(5, CfType::User, "x"), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), DbErrorKind::kIo);
  EXPECT_FALSE(vs_->try_column_family(5));
  EXPECT_EQ(vs_->next_cf_id(), 2u);
}

TEST_F(VersionSetTest, LiveSstFilesAndRestoreClearing) {
  auto g = FileMetaData::make(3, 1, 1, "a", "b");
  g.file_type = FileType::GraphSst;
  VersionEdit e;
  e.cf_id = 1;
  e.add_files.emplace_back(2, FileMetaData::make(9, 1, 1, "a", "b"));
  e.add_files.emplace_back(0, FileMetaData::make(12, 1, 1, "a", "b"));
  e.add_files.emplace_back(0, g);
  ASSERT_TRUE(apply(*vs_, e).ok());
  auto live = vs_->try_column_family(1)->current()->live_sst_files("/db/sst");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].first, "/db/sst/000009.sst");
  EXPECT_EQ(live[1].first, "/db/sst/000012.sst");

  PublishedCfMap published;
  ASSERT_TRUE(vs_->create_column_family(make(7, CfType::Graph, "g:x"), &published).ok());
  std::vector<std::pair<uint32_t, bool>> calls;
  bool ok = clear_cfs_for_restore(*vs_, published, {1, 99, 7}, [&](uint32_t id, bool graph) {
    calls.emplace_back(id, graph);
    return id != 1;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{1, false}, {7, true}}));
}

TEST_F(VersionSetTest, BuildSstInstallEdit) {
  VersionEdit e = VersionSet::build_sst_install_edit(1, 1, 9, "/x/000009.sst", 3, 100, "s", "l", std::nullopt);
  VersionEdit expected;
  expected.cf_id = 1;
  expected.add_files.emplace_back(0, FileMetaData::make(9, 100, 3, "s", "l"));
  EXPECT_EQ(e.encode(), expected.encode());
  VersionEdit with_log = VersionSet::build_sst_install_edit(1, 1, 9, "p", 3, 100, "s", "l", 4);
  EXPECT_EQ(with_log.min_log_number, 4u);
}

}  // namespace
}  // namespace corvane::engine::version

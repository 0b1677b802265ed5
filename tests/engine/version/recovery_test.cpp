#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/log/log_reader.h"
#include "version_set_test_util.h"
#include "support/scoped_env.h"

namespace corvane::engine::version {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<VersionEdit> read_edits(const std::string& path) {
  auto f = open_sequential_file(path);
  EXPECT_TRUE(f.ok());
  WalReader r(std::move(*f));
  std::vector<VersionEdit> out;
  for (;;) {
    auto rec = r.read_record();
    if (!rec.ok() || !rec->has_value()) break;
    out.push_back(*VersionEdit::decode(**rec));
  }
  return out;
}

using corvane::testing::ScopedEnv;

TEST(RecoveryTest, EmptyDirectoryBecomesAFreshDatabase) {
  DbDir db;
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(fs::exists(db.manifest()));
  EXPECT_EQ(slurp(db.current()), "MANIFEST-000001\n");
  EXPECT_EQ(fs::file_size(db.current()), 16u);
  auto edits = read_edits(db.manifest());
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_TRUE(edits[0].is_cf_add);
  EXPECT_EQ(edits[0].cf_id, 0u);
  EXPECT_EQ(edits[0].cf_type, CfType::System);
  EXPECT_EQ(edits[0].cf_name, "cf_system");
  EXPECT_EQ(edits[1].cf_id, 1u);
  EXPECT_EQ(edits[1].cf_name, "cf_user");
  EXPECT_EQ(vs->next_file_number(), 1u);
  EXPECT_EQ(vs->column_family_ids().size(), 2u);
  EXPECT_EQ(vs->next_cf_id(), 2u);
  EXPECT_FALSE(vs->recovery_inconsistent());
}

TEST(RecoveryTest, ReopenRebuildsTheSameState) {
  DbDir db;
  {
    auto vs = db.must_open();
    auto cf = ColumnFamilyData::make(7, CfType::Graph, "g:people", vs->table_cache());
    ASSERT_TRUE(vs->create_column_family(cf, nullptr).ok());
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(5, "a"))).ok());
    auto g = db.table(6, "b", graph_cf_dir_name(7), true);
    g.file_type = FileType::GraphSst;
    g.covered_raft_index = 33;
    VersionEdit e = file_edit(7, 1, g);
    e.last_sequence = 90;
    e.flush_evidence.emplace_back(3, 12);
    e.op_digest_checkpoint = OpDigestCheckpoint{4, 1, 10, {}};
    ASSERT_TRUE(apply(*vs, std::move(e)).ok());
  }
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->next_file_number(), 7u);
  EXPECT_EQ(vs->last_sequence(), 90u);
  EXPECT_EQ(vs->allocated_sequence().load(), 90u);
  EXPECT_EQ(vs->visible_sequence().load(), 90u);
  EXPECT_EQ(vs->try_column_family(1)->current()->files(0).size(), 1u);
  auto g = vs->try_column_family(7);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->dir(), "cf-000007");
  EXPECT_EQ(g->graph_name(), "people");
  EXPECT_EQ(vs->graph_covered_raft_index(7), 33u);
  EXPECT_EQ(vs->lookup_flush_evidence(7, 3), 12u);
  EXPECT_EQ(vs->digest_checkpoint(4)->covers, 10u);
  EXPECT_EQ(vs->next_cf_id(), 8u);
  EXPECT_EQ(vs->next_local_cf_id(), 8u);
  EXPECT_EQ(vs->live_file_numbers(), (std::unordered_set<uint64_t>{5, 6}));
  auto got = vs->try_column_family(1)->current()->get("a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->second, "v");
}

// Whether table files lie around decides whether a fresh database may be made; a table directory
// that cannot be listed does not count as holding none.
TEST(RecoveryTest, FreshDatabaseNeedsAListableTableDirectory) {
  {
    DbDir db;  // an absent table directory holds no tables
    fs::remove_all(db.paths().sst_dir);
    EXPECT_TRUE(db.open().ok());
  }
  DbDir db;
  fs::remove_all(db.paths().sst_dir);
  spit(db.paths().sst_dir, "not a directory");
  auto vs = db.open();
  ASSERT_FALSE(vs.ok());
  EXPECT_EQ(vs.error().kind(), DbErrorKind::kIo);
  EXPECT_NE(vs.error().to_string().find("list table directory"), std::string::npos) << vs.error().to_string();
  EXPECT_FALSE(fs::exists(db.manifest()));
  EXPECT_FALSE(fs::exists(db.current()));
}

TEST(RecoveryTest, LostOrPaddedCurrentPointer) {
  DbDir db;
  {
    auto vs = db.must_open();
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(5, "a"))).ok());
  }
  for (const char* content : {"", "   \n", "  MANIFEST-000001  \n"}) {
    if (*content == '\0') {
      fs::remove(db.current());
    } else {
      spit(db.current(), content);
    }
    LogCapture cap("corvane::engine::version::recovery");
    auto vs = db.must_open();
    ASSERT_TRUE(vs) << '"' << content << '"';
    EXPECT_EQ(vs->try_column_family(1)->current()->files(0).size(), 1u);
    bool rewritten = std::string(content).find("MANIFEST") == std::string::npos;
    EXPECT_EQ(cap.contains("CURRENT missing but"), rewritten) << '"' << content << '"';
    if (rewritten) EXPECT_EQ(slurp(db.current()), "MANIFEST-000001\n");
  }
}

TEST(RecoveryTest, TornTailIsCutAndTolerated) {
  DbDir db;
  uint64_t before = 0;
  {
    auto vs = db.must_open();
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(5, "a"))).ok());
    before = fs::file_size(db.manifest());
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(6, "b"))).ok());
  }
  fs::resize_file(db.manifest(), fs::file_size(db.manifest()) - 3);
  LogCapture cap("corvane::engine::version::recovery");
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(cap.contains("[MANIFEST] tolerating torn trailing record at EOF: " + db.manifest()));
  EXPECT_EQ(fs::file_size(db.manifest()), before);
  EXPECT_EQ(vs->try_column_family(1)->current()->files(0).size(), 1u);
  // Later records follow the cut cleanly.
  ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(7, "c"))).ok());
  vs.reset();
  EXPECT_EQ(db.must_open()->try_column_family(1)->current()->files(0).size(), 2u);
}

TEST(RecoveryTest, DamageBeforeValidRecordsFailsTheOpen) {
  DbDir db;
  ASSERT_TRUE(db.must_open());
  std::string m = slurp(db.manifest());
  m[10] ^= 0x40;  // inside the payload of the first of the two records
  spit(db.manifest(), m);
  auto vs = db.open();
  ASSERT_FALSE(vs.ok());
  EXPECT_EQ(vs.error().to_string(),
            "Corruption: MANIFEST replay halted at corrupt or truncated record: " + db.manifest() + " at offset 0");
}

TEST(RecoveryTest, EditForADroppedFamilyStillReopens) {
  DbDir db;
  {
    auto vs = db.must_open();
    PublishedCfMap published;
    auto cf = ColumnFamilyData::make(9, CfType::User, "doomed", vs->table_cache());
    ASSERT_TRUE(vs->create_column_family(cf, &published).ok());
    ASSERT_TRUE(vs->drop_column_family(9, &published).ok());
    EXPECT_FALSE(published.load()->count(9));
    // A flush that was running on the held record finishes now.
    auto st = apply(*vs, file_edit(9, 0, db.table(11, "z")));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(cf->current()->num_files(), 0u);
    EXPECT_EQ(vs->next_file_number(), 12u);
  }
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_FALSE(vs->try_column_family(9));
  EXPECT_EQ(vs->next_file_number(), 12u);

  // A MANIFEST written before this rule (file changes for an unknown id) opens with a warning.
  vs.reset();
  {
    auto w = ManifestWriter::open_existing(db.manifest());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write_edit(file_edit(9, 0, FileMetaData::make(13, 1, 1, "a", "b"))).ok());
  }
  LogCapture cap("corvane::engine::version::recovery");
  ASSERT_TRUE(db.must_open());
  EXPECT_TRUE(cap.contains("unknown column family 9"));
}

TEST(RecoveryTest, MissingTableFileFailsTheOpenNamingIt) {
  DbDir db;
  {
    auto vs = db.must_open();
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(5, "a"))).ok());
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(6, "b"))).ok());
  }
  std::string gone = db.paths().sst_dir + "/000006.sst";
  fs::remove(gone);
  auto r = db.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DbErrorKind::kCorruption);
  EXPECT_NE(r.error().detail().find(gone), std::string::npos) << r.error().detail();
  EXPECT_NE(r.error().detail().find("CORVANE_RECOVERY_ACCEPT_MISSING_SST"), std::string::npos);

  {
    ScopedEnv accept("CORVANE_RECOVERY_ACCEPT_MISSING_SST", "1");
    LogCapture cap("corvane::engine::version::recovery");
    auto vs = db.must_open();
    ASSERT_TRUE(vs);
    EXPECT_TRUE(cap.contains("MANIFEST is INCONSISTENT"));
    EXPECT_TRUE(cap.contains("persisted 1 recovery reconciliation edit(s)"));
    EXPECT_FALSE(vs->recovery_inconsistent());
    const auto& l0 = vs->try_column_family(1)->current()->files(0);
    ASSERT_EQ(l0.size(), 1u);
    EXPECT_EQ(l0[0]->file_number, 5u);
  }
  // The correction was persisted: the next open needs no opt-in.
  ASSERT_TRUE(db.must_open());
}

TEST(RecoveryTest, FileRecordedUnderTheOtherTypeIsHealed) {
  DbDir db;
  {
    auto vs = db.must_open();
    auto f = db.table(5, "a", std::nullopt, /*graph_name=*/true);  // on disk as 000005.gsst
    ASSERT_TRUE(apply(*vs, file_edit(1, 2, f)).ok());             // recorded as Sst
  }
  LogCapture cap("corvane::engine::version::recovery");
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_TRUE(cap.contains("MANIFEST tagged 000005 as Sst but GraphSst is on disk"));
  const auto& l2 = vs->try_column_family(1)->current()->files(2);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0]->file_type, FileType::GraphSst);
  EXPECT_FALSE(vs->recovery_inconsistent());
  auto edits = read_edits(db.manifest());
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(edits.back().del_files.size(), 1u);
  ASSERT_EQ(edits.back().add_files.size(), 1u);
  EXPECT_EQ(edits.back().add_files[0].second.file_type, FileType::GraphSst);
}

TEST(RecoveryTest, DefaultFamiliesAreAddedWhenTheManifestLacksThem) {
  DbDir db;
  fs::create_directories(db.paths().manifest_dir);
  {
    auto w = ManifestWriter::create(db.manifest());
    ASSERT_TRUE(w.ok());
    VersionEdit e;
    e.cf_id = 7;
    e.cf_type = CfType::Graph;
    e.is_cf_add = true;
    e.cf_name = "g:x";
    ASSERT_TRUE((*w)->write_edit(e).ok());
  }
  ASSERT_TRUE(write_current(db.paths().root, "MANIFEST-000001").ok());
  {
    auto vs = db.must_open();
    ASSERT_TRUE(vs);
    auto ids = vs->column_family_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 7}));
    // Files of the user family reach the MANIFEST and must replay.
    ASSERT_TRUE(apply(*vs, file_edit(1, 0, db.table(5, "a"))).ok());
  }
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->try_column_family(1)->current()->files(0).size(), 1u);
}

TEST(RecoveryTest, DeleteSourcesAreLoadedOrFailTheOpen) {
  DbDir db;
  {
    auto vs = db.must_open();
    ASSERT_TRUE(vs->create_column_family(ColumnFamilyData::make(7, CfType::Graph, "g:x", vs->table_cache()), nullptr).ok());
    VersionEdit e;
    e.cf_id = 7;
    e.delete_source_gen = 42;
    ASSERT_TRUE(apply(*vs, e).ok());
  }
  auto r = db.open();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail().find("000042.del"), std::string::npos) << r.error().detail();
  {
    ScopedEnv accept("CORVANE_RECOVERY_ACCEPT_MISSING_SST", "1");
    auto vs = db.must_open();
    ASSERT_TRUE(vs);
    EXPECT_TRUE(vs->try_column_family(7)->delete_source().empty());
  }
  DeleteSource ds;
  ds.insert(std::nullopt, 3);
  ds.insert(std::nullopt, 4);
  ASSERT_TRUE(write_delete_source(db.paths().sst_dir, 42, std::string("cf-000007"), ds).ok());
  auto vs = db.must_open();
  ASSERT_TRUE(vs);
  auto cf = vs->try_column_family(7);
  EXPECT_EQ(cf->delete_source_gen(), 42u);
  EXPECT_EQ(cf->delete_source().size(), 2u);
  EXPECT_TRUE(cf->delete_source().graph_cf());
  vs.reset();
  spit(db.paths().sst_dir + "/cf-000007/000042.del", ds.encode().substr(1));
  r = db.open();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail().find("is corrupt"), std::string::npos) << r.error().detail();
}

TEST(RecoveryTest, RefusesAFreshStartNextToTableFiles) {
  DbDir db;
  db.table(3, "a");
  db.table(4, "b", std::string("cf-000007"), true);
  auto r = db.open();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail().find("no MANIFEST but 2 table files present"), std::string::npos)
      << r.error().detail();
  EXPECT_FALSE(fs::exists(db.current()));
  EXPECT_FALSE(fs::exists(db.manifest()));
}

TEST(RecoveryTest, UnopenableManifestNamedByCurrentFails) {
  DbDir db;
  ASSERT_TRUE(db.must_open());
  spit(db.current(), "MANIFEST-000009\n");
  auto r = db.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DbErrorKind::kIo);
}

}  // namespace
}  // namespace corvane::engine::version

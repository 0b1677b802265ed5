#include <gtest/gtest.h>

#include "version_set_test_util.h"

namespace corvane::engine::version {
namespace {

using namespace testing;

class ReplayTest : public ::testing::Test {
 protected:
  // Writes the edits as a MANIFEST and replays it into a fresh state.
  DbStatus replay(const std::vector<VersionEdit>& edits) {
    std::string path = dir_.file("MANIFEST-000001");
    auto w = ManifestWriter::create(path);
    EXPECT_TRUE(w.ok());
    for (const auto& e : edits) EXPECT_TRUE((*w)->write_edit(e).ok());
    w->reset();
    state_ = RecoveryState{};
    std::optional<uint64_t> torn;
    return replay_manifest(path, state_, &torn);
  }
  static VersionEdit add(uint32_t id, std::optional<std::string> name) {
    VersionEdit e;
    e.cf_id = id;
    e.is_cf_add = true;
    e.cf_name = std::move(name);
    return e;
  }

  sst::testing::ScratchDir dir_;
  RecoveryState state_;
};

TEST_F(ReplayTest, EmptyManifestGivesTheStartValues) {
  ASSERT_TRUE(replay({}).ok());
  EXPECT_TRUE(state_.column_families.empty());
  EXPECT_EQ(state_.next_file_number, 1u);
  EXPECT_EQ(state_.last_sequence, 0u);
  EXPECT_EQ(state_.min_log_number, 0u);
}

TEST_F(ReplayTest, FoldsEditsInOrder) {
  VersionEdit n9, n5, seq;
  n9.next_file_number = 9;
  n5.next_file_number = 5;
  seq.last_sequence = 40;
  seq.min_log_number = 3;
  VersionEdit nameless = add(12, std::nullopt);
  auto cp = [](uint64_t covers, uint8_t anchor) {
    VersionEdit e;
    e.op_digest_checkpoint = OpDigestCheckpoint{4, anchor, covers, {}};
    return e;
  };
  VersionEdit evidence_unknown;
  evidence_unknown.cf_id = 77;
  evidence_unknown.flush_evidence.emplace_back(1, 5);
  VersionEdit gen;
  gen.cf_id = 3;
  gen.delete_source_gen = 8;
  ASSERT_TRUE(replay({n9, n5, seq, add(3, "first"), add(3, "second"), nameless, cp(10, 1), cp(7, 2), cp(10, 3),
                      evidence_unknown, gen})
                  .ok());
  EXPECT_EQ(state_.next_file_number, 9u);
  EXPECT_EQ(state_.last_sequence, 40u);
  EXPECT_EQ(state_.min_log_number, 3u);
  EXPECT_EQ(state_.column_families.at(3)->name(), "first");
  EXPECT_EQ(state_.column_families.at(3)->delete_source_gen(), 8u);
  EXPECT_EQ(state_.column_families.at(12)->name(), "cf_12");
  EXPECT_EQ(state_.digest_checkpoints.at(4).anchor, 3u);
  EXPECT_FALSE(state_.column_families.count(77));
}

TEST_F(ReplayTest, FilesForADroppedFamilyAreSkipped) {
  VersionEdit drop;
  drop.cf_id = 9;
  drop.is_cf_drop = true;
  VersionEdit files = file_edit(9, 0, FileMetaData::make(4, 1, 1, "a", "b"));
  VersionEdit keep = file_edit(1, 0, FileMetaData::make(5, 1, 1, "a", "b"));
  LogCapture cap("corvane::engine::version::recovery");
  ASSERT_TRUE(replay({add(9, "x"), add(1, "cf_user"), drop, files, keep}).ok());
  EXPECT_TRUE(cap.contains("unknown column family 9"));
  EXPECT_FALSE(state_.column_families.count(9));
  EXPECT_EQ(state_.column_families.at(1)->current()->files(0).size(), 1u);
  EXPECT_EQ(state_.next_file_number, 6u);  // counters of the skipped edit still count
}

TEST_F(ReplayTest, DecodeErrorsEndTheReplay) {
  std::string path = dir_.file("MANIFEST-000001");
  {
    auto w = ManifestWriter::create(path);
    ASSERT_TRUE(w.ok());
    VersionEdit ok;
    ASSERT_TRUE((*w)->write_edit(ok).ok());
  }
  {
    // A record whose payload is a single unknown tag.
    auto f = open_writable_file(path, 4096, true);
    ASSERT_TRUE(f.ok());
    LogWriter lw(std::move(*f), std::filesystem::file_size(path) % kBlockSize);
    ASSERT_TRUE(lw.add_record(std::string("\x7f", 1)).ok());
    ASSERT_TRUE(lw.flush().ok());
  }
  RecoveryState s;
  auto st = replay_manifest(path, s, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Corruption: unknown VersionEdit tag 127");
}

}  // namespace
}  // namespace corvane::engine::version

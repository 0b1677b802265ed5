#include "engine/version/manifest.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../sst/sst_test_util.h"
#include "engine/log/log_reader.h"

namespace corvane::engine::version {
namespace {

using sst::testing::ScratchDir;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spit(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(CurrentFileTest, WriteAndReadBack) {
  ScratchDir dir;
  ASSERT_TRUE(write_current(dir.path().string(), "MANIFEST-000001").ok());
  EXPECT_EQ(slurp(dir.file("CURRENT")), "MANIFEST-000001\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("CURRENT.tmp")));

  struct Case {
    std::string content;
    std::optional<std::string> expect;  // none: "CURRENT is empty"
  } cases[] = {
      {"MANIFEST-000001\n\n", "MANIFEST-000001"},
      {"\n\n\n", std::nullopt},
      {"", std::nullopt},
      {"MANIFEST-000001 \r\n", "MANIFEST-000001 \r"},
  };
  for (const auto& c : cases) {
    spit(dir.file("CURRENT"), c.content);
    auto r = read_current(dir.path().string());
    if (c.expect) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "Corruption: CURRENT is empty");
    }
  }
  std::filesystem::remove(dir.file("CURRENT"));
  auto missing = read_current(dir.path().string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DbErrorKind::kIo);
}

TEST(ManifestWriterTest, ReopenContinuesTheBlockLayout) {
  ScratchDir dir;
  std::string path = dir.file("m/x/MANIFEST-000001");
  // One continuous writer as the reference, and a file cut at 40000 bytes plus a reopened writer.
  VersionEdit big;
  big.cf_name = std::string(39976, 'n');
  big.is_cf_add = true;
  VersionEdit small;
  small.next_file_number = 77;
  std::string reference;
  {
    auto w = ManifestWriter::create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->write_edit(big).ok());
    reference = slurp(path);
  }
  ASSERT_EQ(reference.size(), 40000u);  // 39986-byte payload in two fragments
  {
    auto w = ManifestWriter::open_existing(path);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->block_offset(), 7232u);
    ASSERT_TRUE((*w)->write_edit(small).ok());
  }
  auto file = open_sequential_file(path);
  ASSERT_TRUE(file.ok());
  WalReader r(std::move(*file));
  auto a = r.read_record();
  auto b = r.read_record();
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
  EXPECT_EQ(VersionEdit::decode(**b)->next_file_number, 77u);
  EXPECT_FALSE(r.read_record()->has_value());
  EXPECT_EQ(r.end_state(), ReaderEnd::kEndOfFile);

  // create on an existing MANIFEST empties it.
  ASSERT_TRUE(ManifestWriter::create(path).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ManifestWriterTest, TruncateTornTail) {
  ScratchDir dir;
  std::string p = dir.file("MANIFEST-000001");
  spit(p, std::string(100, 'x'));
  ASSERT_TRUE(truncate_torn_tail(p, 100).ok());
  EXPECT_EQ(std::filesystem::file_size(p), 100u);
  ASSERT_TRUE(truncate_torn_tail(p, 200).ok());
  EXPECT_EQ(std::filesystem::file_size(p), 100u);
  ASSERT_TRUE(truncate_torn_tail(p, 60).ok());
  EXPECT_EQ(std::filesystem::file_size(p), 60u);
  EXPECT_FALSE(truncate_torn_tail(dir.file("nope"), 0).ok());
}

TEST(ManifestWriterTest, DescribesEdits) {
  VersionEdit e;
  e.cf_id = 3;
  EXPECT_EQ(describe_edit(e), "cf=3 add_files= del_files= next_file=None last_seq=None min_log=None");
  e.add_files.emplace_back(0, FileMetaData::make(5, 1, 1, "a", "b"));
  e.add_files.emplace_back(1, FileMetaData::make(6, 1, 1, "a", "b"));
  e.del_files.emplace_back(2, 4);
  e.next_file_number = 7;
  EXPECT_EQ(describe_edit(e), "cf=3 add_files=L0:5,L1:6 del_files=L2:4 next_file=Some(7) last_seq=None min_log=None");
}

}  // namespace
}  // namespace corvane::engine::version

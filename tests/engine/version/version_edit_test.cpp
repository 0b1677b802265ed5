#include "engine/version/version_edit.h"

#include <gtest/gtest.h>

#include "../sst/sst_test_util.h"

namespace corvane::engine::version {
namespace {

using sst::testing::hex;

TEST(VersionEditTest, EncodesTheDocumentedByteVectors) {
  VersionEdit def;
  VersionEdit add;
  add.cf_id = 1;
  add.is_cf_add = true;
  add.cf_name = "cf_user";
  VersionEdit graph_file;
  graph_file.add_files.emplace_back(0, FileMetaData::make(5, 10, 2, "a", "b"));
  graph_file.add_files.back().second.file_type = FileType::GraphSst;
  VersionEdit kv_file;
  kv_file.add_files.emplace_back(0, FileMetaData::make(5, 10, 2, "a", "b"));

  struct Case {
    const char* name;
    const VersionEdit& edit;
    std::string bytes;
  } cases[] = {
      {"default", def, std::string("\x01\x00\x00\x00\x00\x01", 6)},
      {"add cf_user", add, std::string("\x02\x01\x00\x00\x00\x01\x07\x00\x00\x00", 10) + "cf_user"},
      // Header 6 + new file 34 + keys 2, then tag 9 with byte 1 only.
      {"graph file", graph_file, ""},
      {"kv file", kv_file, ""},
  };
  for (const auto& c : cases) {
    std::string enc = c.edit.encode();
    if (!c.bytes.empty()) EXPECT_EQ(hex(enc), hex(c.bytes)) << c.name;
  }
  std::string g = graph_file.encode(), k = kv_file.encode();
  ASSERT_EQ(k.size(), 6u + 34 + 2);
  ASSERT_EQ(g.size(), k.size() + 2);
  EXPECT_EQ(hex(g.substr(k.size())), "09 01");

  auto d = VersionEdit::decode(add.encode());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_cf_add);
  EXPECT_EQ(d->cf_id, 1u);
  EXPECT_EQ(d->cf_type, CfType::User);
  EXPECT_EQ(d->cf_name, "cf_user");
}

TEST(VersionEditTest, RoundTripsEveryField) {
  VersionEdit e;
  e.cf_id = 42;
  e.cf_type = CfType::Graph;
  e.is_cf_add = true;
  e.cf_name = "g:people";
  e.cf_dir = "cf-000042";
  auto f = FileMetaData::make(7, 100, 3, std::string("k1\0\0\0\0\0\0\0\1", 10), "k9xxxxxxxx");
  f.file_type = FileType::GraphSst;
  f.covered_raft_index = 99;
  f.graph_sub = 3;
  e.add_files.emplace_back(2, f);
  e.add_files.emplace_back(3, FileMetaData::make(8, 1, 1, "", ""));
  e.del_files = {{1, 4}, {6, 5}};
  e.next_file_number = 9;
  e.last_sequence = 1000;
  e.min_log_number = 3;
  e.delete_source_gen = 12;
  e.flush_evidence = {{1, 50}, {2, 60}};
  OpDigestCheckpoint cp{4, 5, 6, {}};
  for (int i = 0; i < 16; ++i) cp.digest[i] = static_cast<uint8_t>(i * 17);
  e.op_digest_checkpoint = cp;

  auto d = VersionEdit::decode(e.encode());
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->cf_id, 42u);
  EXPECT_EQ(d->cf_type, CfType::Graph);
  EXPECT_EQ(d->cf_name, "g:people");
  EXPECT_EQ(d->cf_dir, "cf-000042");
  ASSERT_EQ(d->add_files.size(), 2u);
  const auto& g = d->add_files[0].second;
  EXPECT_EQ(d->add_files[0].first, 2);
  EXPECT_EQ(g.file_number, 7u);
  EXPECT_EQ(g.smallest_key, f.smallest_key);
  EXPECT_EQ(g.file_type, FileType::GraphSst);
  EXPECT_EQ(g.covered_raft_index, 99u);
  EXPECT_EQ(g.graph_sub, 3u);
  EXPECT_EQ(g.allowed_seeks, 1073741824);
  EXPECT_FALSE(g.being_compacted->load());
  EXPECT_NE(g.being_compacted, f.being_compacted);
  EXPECT_EQ(d->add_files[1].second.file_type, FileType::Sst);
  EXPECT_FALSE(d->add_files[1].second.graph_sub);
  EXPECT_EQ(d->del_files, e.del_files);
  EXPECT_EQ(d->next_file_number, 9u);
  EXPECT_EQ(d->last_sequence, 1000u);
  EXPECT_EQ(d->min_log_number, 3u);
  EXPECT_EQ(d->delete_source_gen, 12u);
  EXPECT_EQ(d->flush_evidence, e.flush_evidence);
  EXPECT_EQ(d->op_digest_checkpoint, cp);

  // A directory on a non-add edit is not written.
  VersionEdit sel;
  sel.cf_dir = "cf-000001";
  EXPECT_FALSE(VersionEdit::decode(sel.encode())->cf_dir);
}

TEST(VersionEditTest, DecodesLenientFileAttributeTags) {
  // Tag 9 before any new file: read and dropped.
  auto d = VersionEdit::decode(std::string("\x09\x01", 2));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->add_files.empty());
  // Tag 9 with byte 2 means Sst.
  VersionEdit kv;
  kv.add_files.emplace_back(0, FileMetaData::make(5, 10, 2, "a", "b"));
  auto d2 = VersionEdit::decode(kv.encode() + std::string("\x09\x02", 2));
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->add_files[0].second.file_type, FileType::Sst);
  EXPECT_TRUE(VersionEdit::decode("")->add_files.empty());
}

TEST(VersionEditTest, RejectsMalformedPayloads) {
  std::string bad_utf8 = std::string("\x02\x01\x00\x00\x00\x01\x02\x00\x00\x00\xc3\x28", 12);
  struct Case {
    std::string payload;
    DbErrorKind kind;
    std::string text;
  } cases[] = {
      {std::string("\x06\x01\x02\x03", 4), DbErrorKind::kCorruption, "unexpected eof"},
      {std::string("\x01\x00\x00\x00\x00\x03", 6), DbErrorKind::kInvalidColumnFamily, "Invalid column family type 3"},
      {std::string("\x7f", 1), DbErrorKind::kCorruption, "unknown VersionEdit tag 127"},
      {std::string("\x00", 1), DbErrorKind::kCorruption, "unknown VersionEdit tag 0"},
      {std::string("\x02\x01\x00\x00\x00\x01\x09\x00\x00\x00" "ab", 12), DbErrorKind::kCorruption, "unexpected eof"},
      {bad_utf8, DbErrorKind::kCorruption, "invalid UTF-8 in string field"},
  };
  for (const auto& c : cases) {
    auto d = VersionEdit::decode(c.payload);
    ASSERT_FALSE(d.ok()) << hex(c.payload);
    EXPECT_EQ(d.error().kind(), c.kind) << hex(c.payload);
    EXPECT_EQ(d.error().detail(), c.text) << hex(c.payload);
  }
  EXPECT_EQ(VersionEdit::decode(std::string("\x03\x00\x00\x00\x00\x07", 6)).error().to_string(),
            "Invalid column family: Invalid column family type 7");
}

}  // namespace
}  // namespace corvane::engine::version

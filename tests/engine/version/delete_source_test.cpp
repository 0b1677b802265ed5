#include "engine/version/delete_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "../sst/sst_test_util.h"
#include "util/coding.h"

namespace corvane::engine::version {
namespace {

using sst::testing::hex;

TEST(DeleteSourceTest, EmptySetIsTheSixteenByteVector) {
  DeleteSource ds;
  std::string enc = ds.encode();
  // "ADEL", version 1, count 0, CRC-32 (IEEE) of those 12 bytes.
  EXPECT_EQ(hex(enc), "41 44 45 4c 01 00 00 00 00 00 00 00 f4 6b 1d 3a");
  auto d = DeleteSource::decode(enc);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->empty());
  EXPECT_FALSE(d->graph_cf());
}

TEST(DeleteSourceTest, InsertOrdersBySubThenIdAndKeepsFlags) {
  DeleteSource ds;
  ds.insert(std::nullopt, 5);
  ds.insert(0u, 3);  // sub code 1
  ds.insert(std::nullopt, 9);
  ds.insert(std::nullopt, 7);
  ASSERT_TRUE(ds.mark(0, 5, 1));
  ds.insert(std::nullopt, 5);  // already present: flags stay
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const auto& e : ds.entries()) got.emplace_back(e.sub, e.id);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 5}, {0, 7}, {0, 9}, {1, 3}}));
  EXPECT_EQ(ds.entries()[0].flags.load(), 1);
  EXPECT_EQ(ds.ids_of_sub(1), std::vector<uint64_t>{3});
}

TEST(DeleteSourceTest, VersionFollowsSubCodesAndRoundTrips) {
  DeleteSource v1;
  v1.insert(std::nullopt, 1);
  v1.insert(std::nullopt, 2);
  EXPECT_EQ(v1.encode().size(), 16u + 2 * 9);
  EXPECT_EQ(decode_fixed32(v1.encode().data() + 4), 1u);

  DeleteSource v2 = v1;
  v2.insert(4u, 1);
  v2.mark(5, 1, 2);
  std::string enc = v2.encode();
  EXPECT_EQ(enc.size(), 16u + 3 * 13);
  EXPECT_EQ(decode_fixed32(enc.data() + 4), 2u);
  auto d = DeleteSource::decode(enc);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ(d->entries()[2].sub, 5u);
  EXPECT_EQ(d->entries()[2].flags.load(), 2);
}

std::string with_crc(std::string body) {
  uint32_t c = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  put_fixed32(&body, c);
  return body;
}

std::string header(uint32_t version, uint32_t count) {
  std::string h = "ADEL";
  put_fixed32(&h, version);
  put_fixed32(&h, count);
  return h;
}

std::string v1_entry(uint64_t id) {
  std::string s;
  put_fixed64(&s, id);
  s.push_back(0);
  return s;
}

std::string v2_entry(uint32_t sub, uint64_t id) {
  std::string s;
  put_fixed32(&s, sub);
  return s + v1_entry(id);
}

TEST(DeleteSourceTest, DecodeRejectsDamage) {
  DeleteSource one;
  one.insert(std::nullopt, 77);
  std::string good = one.encode();
  std::string flipped = good;
  flipped[12] ^= 1;
  std::string last = good;
  last.back() ^= 1;
  std::string bad_magic = good;
  bad_magic[0] = 'B';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"15 bytes", std::string(15, '\0'), "delete source too short: 15 bytes"},
      {"magic", bad_magic, "delete source bad magic"},
      {"version", with_crc(header(3, 0)), "delete source unsupported version 3"},
      {"one byte more", good + "x", "delete source length mismatch: count=1 buf=26"},
      {"entry byte", flipped, "delete source crc mismatch"},
      {"last byte", last, "delete source crc mismatch"},
      {"repeat id", with_crc(header(1, 2) + v1_entry(5) + v1_entry(5)), "delete source ids not strictly ascending"},
      {"sub descending", with_crc(header(2, 2) + v2_entry(2, 1) + v2_entry(1, 9)),
       "delete source ids not strictly ascending"},
  };
  for (const auto& c : cases) {
    auto d = DeleteSource::decode(c.bytes);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), DbErrorKind::kCorruption) << c.name;
    EXPECT_EQ(d.error().detail(), c.error) << c.name;
  }
}

TEST(DeleteSourceTest, PruneFollowsTheMode) {
  for (bool graph : {false, true}) {
    DeleteSource ds(graph);
    for (uint64_t id = 1; id <= 4; ++id) ds.insert(std::nullopt, id);
    ds.mark(0, 2, 1);
    ds.mark(0, 3, 2);
    ds.mark(0, 4, 3);
    size_t removed = ds.prune();
    std::vector<uint64_t> left = ds.ids_of_sub(0);
    if (graph) {
      EXPECT_EQ(removed, 1u);
      EXPECT_EQ(left, (std::vector<uint64_t>{1, 2, 3}));
    } else {
      EXPECT_EQ(removed, 2u);
      EXPECT_EQ(left, (std::vector<uint64_t>{1, 2}));
    }
  }
  DeleteSource empty;
  EXPECT_EQ(empty.prune(), 0u);
}

TEST(DeleteSourceTest, FileNamesAndLookup) {
  sst::testing::ScratchDir dir;
  EXPECT_EQ(delete_source_file_name(42), "000042.del");
  EXPECT_EQ(delete_source_file_name(1234567), "1234567.del");
  std::string sst = dir.path().string();
  std::optional<std::string> cf = "cf-000007";
  EXPECT_EQ(locate_delete_source_file(sst, 42, cf), sst + "/cf-000007/000042.del");
  { std::ofstream(sst + "/000042.del") << "x"; }
  EXPECT_EQ(locate_delete_source_file(sst, 42, cf), sst + "/000042.del");
  std::filesystem::create_directories(sst + "/cf-000007");
  { std::ofstream(sst + "/cf-000007/000042.del") << "x"; }
  EXPECT_EQ(locate_delete_source_file(sst, 42, cf), sst + "/cf-000007/000042.del");
  EXPECT_EQ(locate_delete_source_file(sst, 42, std::nullopt), sst + "/000042.del");
}

}  // namespace
}  // namespace corvane::engine::version

#include "engine/sst/format.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include "sst_test_util.h"
#include "util/coding.h"
#include "util/crc32c.h"

#include <fmt/format.h>

namespace corvane::engine::sst {
namespace {

using testing::hex;

// Exact bytes of the file-level pieces.
TEST(TableFormat, ByteVectors) {
  std::string footer_want = "e8 07 1e 8b 08 14";
  for (int i = 0; i < 34; ++i) footer_want += " 00";
  footer_want += " 57 fb 80 8b 24 75 47 db";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"footer", Footer::encode({1000, 30}, {1035, 20}), footer_want},
      {"empty block trailer", block_trailer(std::string("\0\0\0\0\x01\0\0\0", 8), 0), "00 0f 07 f4 83"},
      {"properties of 3 entries", encode_properties(3), "00 00 00 00 03 00 00 00 00 00 00"},
      {"crc check value", [] {
         std::string s;
         put_fixed32(&s, crc32c::value("123456789"));
         return s;
       }(),
       "83 92 06 e3"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
  EXPECT_EQ(XXH3_64bits("", 0), 0x2D06800538D394C2ull);
}

TEST(TableFormat, FooterDecode) {
  auto f = Footer::decode(Footer::encode({1000, 30}, {1035, 20}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->metaindex, (BlockHandle{1000, 30}));
  EXPECT_EQ(f->index, (BlockHandle{1035, 20}));
  std::string zeros(48, '\0');
  auto z = Footer::decode(zeros);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().detail(), "bad sstable magic number");
  std::string bad(48, '\x80');
  auto b = Footer::decode(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().detail(), "bad metaindex handle");
}

TEST(TableFormat, CompressionTypeBytes) {
  std::string contents(4000, 'a');
  for (int i = 0; i < 4000; i += 7) contents[i] = static_cast<char>('a' + i % 13);
  struct Case {
    CompressionType c;
    uint8_t byte;
  } cases[] = {{CompressionType::NoCompression, 0}, {CompressionType::SnappyCompression, 1},
               {CompressionType::ZlibCompression, 2}, {CompressionType::Bz2Compression, 0},
               {CompressionType::Lz4Compression, 4}, {CompressionType::ZstdCompression, 7}};
  for (const auto& c : cases) {
    auto r = compress_block(contents, c.c);
    ASSERT_TRUE(r.ok()) << compression_name(c.c);
    EXPECT_EQ(r->second, c.byte) << compression_name(c.c);
    std::string raw = r->first + block_trailer(r->first, r->second);
    auto back = decode_block_contents(raw, r->first.size(), 77);
    ASSERT_TRUE(back.ok()) << compression_name(c.c) << ": " << back.error().to_string();
    EXPECT_EQ(*back, contents) << compression_name(c.c);
  }
  // The LZ4 form carries the uncompressed length first.
  auto lz = compress_block(contents, CompressionType::Lz4Compression);
  EXPECT_EQ(decode_fixed32(lz->first.data()), 4000u);
}

TEST(TableFormat, DecodeBlockContentsErrors) {
  std::string body = "hello";
  std::string good = body + block_trailer(body, 0);
  struct Case {
    const char* name;
    std::string raw;
    uint64_t size;
    std::string error;
  } cases[] = {
      {"truncated", good.substr(0, 8), 5, "block at offset 9 truncated: have 8 bytes, need 10"},
      {"crc", [&] {
         std::string r = good;
         r[1] ^= 1;
         return r;
       }(),
       5, ""},
      {"unknown type 3", body + block_trailer(body, 3), 5, "unknown compression type byte: 0x03"},
      {"unknown type 5", body + block_trailer(body, 5), 5, "unknown compression type byte: 0x05"},
      {"lz4 too short", "ab" + block_trailer("ab", 4), 2, ""},
      // A forged length prefix is refused before anything is allocated for it.
      {"lz4 impossible length", std::string("\x00\x00\x00\x40xy", 6) + block_trailer(std::string("\x00\x00\x00\x40xy", 6), 4), 6,
       "lz4 decompression failed: uncompressed length too large"},
      {"snappy impossible length", std::string("\xff\xff\xff\x7fxy", 6) + block_trailer(std::string("\xff\xff\xff\x7fxy", 6), 1), 6,
       "snappy decompression failed: corrupt input"},
  };
  for (const auto& c : cases) {
    auto r = decode_block_contents(c.raw, c.size, 9);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), DbErrorKind::kCorruption) << c.name;
    if (!c.error.empty()) EXPECT_EQ(r.error().detail(), c.error) << c.name;
  }
  std::string flipped = good;
  flipped[1] ^= 1;
  auto r = decode_block_contents(flipped, 5, 9);
  uint32_t stored = decode_fixed32(flipped.data() + 6);
  char t = 0;
  uint32_t computed = crc32c::extend(crc32c::value(flipped.data(), 5), &t, 1);
  EXPECT_EQ(r.error().detail(), fmt::format("block CRC mismatch at offset 9: expected 0x{:08x}, got 0x{:08x}", stored,
                                            computed));
}

TEST(TableFormat, BlockBounds) {
  struct Case {
    uint64_t o, s, n, t;
    const char* error;
  } cases[] = {
      {10, 5, 20, 5, nullptr},
      {21, 0, 20, 0, "index block offset out of bounds: 21 (file_len=20)"},
      {10, 8, 20, 5, "index block end out of bounds: offset=10, size=8, file_len=20"},
      {10, UINT64_MAX - 5, UINT64_MAX, 5, "index block offset+size overflow"},
      {20, 0, 20, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_block_bounds(c.o, c.s, c.n, c.t, "index");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().detail(), c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.s + c.t);
    }
  }
}

}  // namespace
}  // namespace corvane::engine::sst

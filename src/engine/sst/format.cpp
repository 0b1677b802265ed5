#include "engine/sst/format.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::engine::sst {

std::string_view compression_name(CompressionType c) {
  switch (c) {
    case CompressionType::NoCompression: return "none";
    case CompressionType::SnappyCompression: return "snappy";
    case CompressionType::ZlibCompression: return "zlib";
    case CompressionType::Bz2Compression: return "bz2";
    case CompressionType::Lz4Compression: return "lz4";
    case CompressionType::ZstdCompression: return "zstd";
  }
  return "unknown";
}

bool parse_compression(std::string_view name, CompressionType* out) {
  for (int i = 0; i <= 5; ++i) {
    auto c = static_cast<CompressionType>(i);
    if (compression_name(c) == name) {
      *out = c;
      return true;
    }
  }
  return false;
}

namespace {

DbResult<std::string> zlib_compress(std::string_view in) {
  uLongf bound = compressBound(static_cast<uLong>(in.size()));
  std::string out(bound, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(in.data()),
                     static_cast<uLong>(in.size()), 6);
  if (rc != Z_OK) return DbError::io(fmt::format("zlib compression failed: {}", zError(rc)));
  out.resize(bound);
  return out;
}

DbResult<std::string> zlib_decompress(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return DbError::io("zlib decompression failed: inflateInit");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return DbError::io(fmt::format("zlib decompression failed: {}", msg));
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return DbError::io("zlib decompression failed: truncated stream");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

DbResult<std::string> zstd_decompress(std::string_view in) {
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return DbError::io("zstd decompression failed: not a zstd frame");
  // The declared size is trusted for the one-shot path only when it is small; larger frames grow
  // their output as they decode, so a forged header cannot force a huge allocation.
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size <= (uint64_t{1} << 20)) {
    std::string out(size, '\0');
    size_t rc = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(rc)) return DbError::io(fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(rc)));
    out.resize(rc);
    return out;
  }
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buf[16384];
  size_t rc = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof(buf), 0};
    rc = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(ctx);
      return DbError::io(fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(rc)));
    }
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(ctx);
  if (rc != 0) return DbError::io("zstd decompression failed: truncated frame");
  return out;
}

}  // namespace

DbResult<std::pair<std::string, uint8_t>> compress_block(std::string_view contents, CompressionType c) {
  switch (c) {
    case CompressionType::NoCompression:
    case CompressionType::Bz2Compression:
      return std::make_pair(std::string(contents), kBlockTypeNone);
    case CompressionType::SnappyCompression: {
      std::string out;
      snappy::Compress(contents.data(), contents.size(), &out);
      return std::make_pair(std::move(out), kBlockTypeSnappy);
    }
    case CompressionType::ZlibCompression: {
      auto r = zlib_compress(contents);
      if (!r.ok()) return std::move(r).error();
      return std::make_pair(std::move(*r), kBlockTypeZlib);
    }
    case CompressionType::Lz4Compression: {
      if (contents.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        return DbError::corruption("lz4 compression failed: input too large");
      std::string out;
      put_fixed32(&out, static_cast<uint32_t>(contents.size()));
      int bound = LZ4_compressBound(static_cast<int>(contents.size()));
      out.resize(4 + static_cast<size_t>(bound));
      int n = LZ4_compress_default(contents.data(), out.data() + 4, static_cast<int>(contents.size()), bound);
      if (n <= 0 && !contents.empty()) return DbError::corruption("lz4 compression failed");
      out.resize(4 + static_cast<size_t>(std::max(n, 0)));
      return std::make_pair(std::move(out), kBlockTypeLz4);
    }
    case CompressionType::ZstdCompression: {
      std::string out(ZSTD_compressBound(contents.size()), '\0');
      size_t rc = ZSTD_compress(out.data(), out.size(), contents.data(), contents.size(), 1);
      if (ZSTD_isError(rc)) return DbError::io(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(rc)));
      out.resize(rc);
      return std::make_pair(std::move(out), kBlockTypeZstd);
    }
  }
  return DbError::invalid_argument("unknown compression setting");
}

std::string block_trailer(std::string_view stored, uint8_t type) {
  char t = static_cast<char>(type);
  uint32_t crc = crc32c::extend(crc32c::value(stored.data(), stored.size()), &t, 1);
  std::string out(1, t);
  put_fixed32(&out, crc);
  return out;
}

DbResult<uint64_t> check_block_bounds(uint64_t offset, uint64_t size, uint64_t file_len, uint64_t trailer,
                                      std::string_view name) {
  if (offset > file_len)
    return DbError::corruption(fmt::format("{} block offset out of bounds: {} (file_len={})", name, offset, file_len));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (size > kMax - offset || trailer > kMax - offset - size)
    return DbError::corruption(fmt::format("{} block offset+size overflow", name));
  if (offset + size + trailer > file_len)
    return DbError::corruption(fmt::format("{} block end out of bounds: offset={}, size={}, file_len={}", name, offset,
                                           size, file_len));
  return size + trailer;
}

DbResult<std::string> decode_block_contents(std::string_view raw, uint64_t size, uint64_t offset) {
  if (size > raw.size() || raw.size() - size < kBlockTrailerSize)
    return DbError::corruption(fmt::format("block at offset {} truncated: have {} bytes, need {}", offset, raw.size(),
                                           size + kBlockTrailerSize));
  const auto type = static_cast<uint8_t>(raw[size]);
  const uint32_t stored = decode_fixed32(raw.data() + size + 1);
  const char tb = raw[size];
  const uint32_t computed = crc32c::extend(crc32c::value(raw.data(), size), &tb, 1);
  if (stored != computed)
    return DbError::corruption(
        fmt::format("block CRC mismatch at offset {}: expected 0x{:08x}, got 0x{:08x}", offset, stored, computed));
  std::string_view data = raw.substr(0, size);
  switch (type) {
    case kBlockTypeNone:
      return std::string(data);
    case kBlockTypeSnappy: {
      // A snappy tag of at most 3 bytes produces at most 64 bytes.
      size_t ulen = 0;
      if (!snappy::GetUncompressedLength(data.data(), data.size(), &ulen) || ulen > 32 * data.size() + 64)
        return DbError::corruption("snappy decompression failed: corrupt input");
      std::string out;
      if (!snappy::Uncompress(data.data(), data.size(), &out))
        return DbError::corruption("snappy decompression failed: corrupt input");
      return out;
    }
    case kBlockTypeZlib:
      return zlib_decompress(data);
    case kBlockTypeLz4: {
      if (data.size() < 4) return DbError::corruption("lz4 decompression failed: input too short for length prefix");
      uint32_t n = decode_fixed32(data.data());
      // LZ4 cannot expand by more than 255 times.
      if (n > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) || n > 255 * (data.size() - 4) + 64)
        return DbError::corruption("lz4 decompression failed: uncompressed length too large");
      std::string out(n, '\0');
      int got = LZ4_decompress_safe(data.data() + 4, out.data(), static_cast<int>(data.size() - 4), static_cast<int>(n));
      if (got < 0 || static_cast<uint32_t>(got) != n)
        return DbError::corruption("lz4 decompression failed: malformed block");
      return out;
    }
    case kBlockTypeZstd:
      return zstd_decompress(data);
    default:
      return DbError::corruption(fmt::format("unknown compression type byte: 0x{:02x}", type));
  }
}

std::string encode_properties(uint64_t entries) {
  std::string out;
  put_fixed32(&out, 0);
  put_varint64(&out, entries);
  for (int i = 0; i < 4; ++i) put_varint64(&out, 0);
  put_varint32(&out, 0);
  put_varint32(&out, 0);
  return out;
}

std::string Footer::encode(const BlockHandle& metaindex, const BlockHandle& index) {
  std::string out;
  metaindex.encode_to(&out);
  index.encode_to(&out);
  out.resize(40, '\0');
  put_fixed64(&out, kTableMagic);
  return out;
}

DbResult<Footer> Footer::decode(std::string_view bytes) {
  Footer f;
  const char* p = bytes.data();
  const char* limit = p + bytes.size();
  p = decode_varint64(p, limit, &f.metaindex.offset);
  if (p) p = decode_varint64(p, limit, &f.metaindex.size);
  if (p == nullptr) return DbError::corruption("bad metaindex handle");
  p = decode_varint64(p, limit, &f.index.offset);
  if (p) p = decode_varint64(p, limit, &f.index.size);
  if (p == nullptr) return DbError::corruption("bad index handle");
  if (bytes.size() < kFooterSize || decode_fixed64(bytes.data() + 40) != kTableMagic)
    return DbError::corruption("bad sstable magic number");
  return f;
}

}  // namespace corvane::engine::sst

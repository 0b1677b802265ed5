#pragma once
// Table file layout pieces: compression codes, the block trailer, the properties record, the
// file-hash record and the footer, and the checked decoding of a stored block.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/db_error.h"
#include "engine/sst/block/block_handle.h"

namespace corvane::engine::sst {

// The column family's compression setting (in-memory codes).
enum class CompressionType : uint8_t {
  NoCompression = 0,
  SnappyCompression = 1,
  ZlibCompression = 2,
  Bz2Compression = 3,
  Lz4Compression = 4,
  ZstdCompression = 5,
};

// Type bytes stored in block trailers.
inline constexpr uint8_t kBlockTypeNone = 0;
inline constexpr uint8_t kBlockTypeSnappy = 1;
inline constexpr uint8_t kBlockTypeZlib = 2;
inline constexpr uint8_t kBlockTypeLz4 = 4;
inline constexpr uint8_t kBlockTypeZstd = 7;

inline constexpr uint64_t kTableMagic = 0xdb4775248b80fb57ull;
inline constexpr size_t kFooterSize = 48;
inline constexpr size_t kFileHashRecordSize = 16;
inline constexpr std::string_view kFileHashTag = "CRVNFH01";
inline constexpr std::string_view kPropertiesKey = "properties";
inline constexpr std::string_view kFilterKeyPrefix = "filter.";

std::string_view compression_name(CompressionType c);
// "none", "snappy", "zlib", "bz2", "lz4", "zstd".
bool parse_compression(std::string_view name, CompressionType* out);

// Compresses block contents for the setting; returns (stored bytes, trailer type byte).
// Errors: Snappy failures Corruption, zlib and zstd failures Io.
DbResult<std::pair<std::string, uint8_t>> compress_block(std::string_view contents, CompressionType c);

// The 5-byte trailer for stored bytes and a type byte.
std::string block_trailer(std::string_view stored, uint8_t type);

// Checks a block's bounds; returns size + trailer. Errors (Corruption): "{name} block offset out
// of bounds: {O} (file_len={N})", "{name} block offset+size overflow", "{name} block end out of
// bounds: offset={O}, size={S}, file_len={N}".
DbResult<uint64_t> check_block_bounds(uint64_t offset, uint64_t size, uint64_t file_len, uint64_t trailer,
                                      std::string_view name);

// Verifies the trailer of `raw` (stored bytes then trailer) and decompresses.
DbResult<std::string> decode_block_contents(std::string_view raw, uint64_t size, uint64_t offset);

// Properties record of a table with `entries` entries.
std::string encode_properties(uint64_t entries);

struct Footer {
  BlockHandle metaindex;
  BlockHandle index;
  static std::string encode(const BlockHandle& metaindex, const BlockHandle& index);
  // Decodes the last 48 bytes of a file (bounds are the reader's business). Errors: "bad
  // metaindex handle", "bad index handle", "bad sstable magic number".
  static DbResult<Footer> decode(std::string_view bytes);
};

}  // namespace corvane::engine::sst

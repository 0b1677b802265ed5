#pragma once
// Block framing shared by every append-only log of the data node (database WAL segments, the
// MANIFEST, the Raft WAL and the metadata WAL).
//
// A log is a run of 32,768-byte blocks with no file header. A record is cut into fragments that
// never cross a block boundary; each fragment is
//   checksum u32 LE | length u16 LE | type u8 | payload
// where the checksum is the plain CRC-32C of the type byte followed by the payload. Fewer than
// seven bytes left in a block are zero filler.
#include <cstddef>
#include <cstdint>

namespace corvane::engine {

inline constexpr size_t kBlockSize = 32768;
inline constexpr size_t kHeaderSize = 7;

enum class RecordType : uint8_t {
  kZero = 0,  // filler
  kFull = 1,
  kFirst = 2,
  kMiddle = 3,
  kLast = 4,
};
inline constexpr uint8_t kMaxRecordType = 4;

}  // namespace corvane::engine

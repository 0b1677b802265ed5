#include "util/crc32c.h"

#include <climits>

#include <isa-l/crc.h>

namespace corvane::crc32c {

uint32_t extend(uint32_t crc, const void* data, size_t n) {
  // ISA-L works on the raw register: pre- and post-invert around it. Its length is an int,
  // so long buffers go in slices.
  uint32_t raw = ~crc;
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    size_t chunk = n > (1u << 30) ? (1u << 30) : n;
    raw = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(chunk), raw);
    p += chunk;
    n -= chunk;
  }
  return ~raw;
}

}  // namespace corvane::crc32c

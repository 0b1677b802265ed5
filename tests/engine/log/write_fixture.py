#!/usr/bin/python3
"""Writes a block-log fixture independently of the C++ writer.

Usage: write_fixture.py LOG_PATH EXPECTED_PATH

LOG_PATH receives the framed log; EXPECTED_PATH receives the same records, each as a u32
little-endian length followed by the bytes, so the reader's output can be compared with them.
The CRC-32C is computed here bit by bit, with no library.
"""
import struct
import sys

BLOCK = 32768
HEADER = 7
FULL, FIRST, MIDDLE, LAST = 1, 2, 3, 4


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283


class Writer:
    def __init__(self):
        self.out = bytearray()

    def offset(self):
        return len(self.out) % BLOCK

    def add(self, payload):
        first = True
        while True:
            left = BLOCK - self.offset()
            if left < HEADER:
                self.out += b"\0" * left
            avail = BLOCK - self.offset() - HEADER
            frag = payload[:avail]
            more = len(payload) > avail
            if first:
                kind = FIRST if more else FULL
            else:
                kind = MIDDLE if more else LAST
            crc = crc32c(bytes([kind]) + frag)
            self.out += struct.pack("<IHB", crc, len(frag), kind) + frag
            payload = payload[avail:]
            first = False
            if not more:
                return


def pattern(n, seed):
    return bytes(((i * 31 + seed * 7) ^ (i >> 8)) & 0xFF for i in range(n))


def main():
    log_path, expected_path = sys.argv[1], sys.argv[2]
    w = Writer()
    records = []
    # Small records, then one that spans four blocks (FIRST, MIDDLE, MIDDLE, LAST), then
    # records sized to leave exactly 7 bytes (a zero-length FIRST) and 3 bytes (zero filler)
    # at block ends.
    plan = [(10, 1), (200, 2), (100000, 3), (1, 4)]
    for n, seed in plan:
        records.append(pattern(n, seed))
        w.add(records[-1])
    seven_left = BLOCK - w.offset() - HEADER - HEADER
    records.append(pattern(seven_left, 5))
    w.add(records[-1])
    assert w.offset() == BLOCK - HEADER
    records.append(pattern(10, 6))
    w.add(records[-1])
    three_left = BLOCK - w.offset() - HEADER - 3
    records.append(pattern(three_left, 7))
    w.add(records[-1])
    assert w.offset() == BLOCK - 3
    records.append(pattern(40000, 8))
    w.add(records[-1])
    records.append(pattern(5, 9))
    w.add(records[-1])
    with open(log_path, "wb") as f:
        f.write(w.out)
    with open(expected_path, "wb") as f:
        for r in records:
            f.write(struct.pack("<I", len(r)) + r)


if __name__ == "__main__":
    main()

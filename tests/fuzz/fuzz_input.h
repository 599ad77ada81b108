// SPDX-License-Identifier: MIT
// How the fuzz targets read their input, and how the seed generator writes it.
//
// The parser target reads the transfer size and then a sequence of
// transfers. The first byte gives the packets per transfer: 1 + (byte % 128),
// so 0x00 is the one-packet transfer of 512 bytes and 0x7F the deepest one of
// 65536. Each transfer starts with a length code: a byte 0x00 ... 0x7F is the
// length itself (so 0, 1 and 2 are one byte away), 0xFF is a full transfer,
// and 0x80 ... 0xFE takes the next two bytes too, for any length up to the
// transfer size. The transfer's bytes follow, status bytes included; the last
// transfer gets whatever the input still holds.
//
// The configuration target reads a bitstream file: after a first byte that is
// even, the rest of the input is the file; after an odd one, three big-endian
// bytes give the file's size (up to 3 MiB, well past the loader's limit) and the
// rest of the input is repeated to fill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

inline constexpr int packet = 512;
inline constexpr int max_packets = 128;
inline constexpr uint32_t max_file = 3u << 20;

struct reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

// The transfer size in bytes, from the first byte.
inline int transfer_size(reader &r) { return packet * (1 + r.byte() % max_packets); }

inline void put_transfer_size(std::vector<uint8_t> &out, int size) {
  out.push_back(uint8_t(size / packet - 1));
}

// The next transfer's length, from its code.
inline int transfer_length(reader &r, int size) {
  const uint8_t c = r.byte();
  if (c < 0x80) return c;
  if (c == 0xFF) return size;
  const int hi = r.byte();
  const int v = (c & 0x7F) << 16 | hi << 8 | r.byte();
  return v % (size + 1);
}

inline void put_transfer(std::vector<uint8_t> &out, const uint8_t *bytes, int len, int size) {
  if (len < 0x80) {
    out.push_back(uint8_t(len));
  } else if (len == size) {
    out.push_back(0xFF);
  } else {
    out.push_back(uint8_t(0x80 | len >> 16));
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
  }
  out.insert(out.end(), bytes, bytes + len);
}

}  // namespace fuzz_input

// SPDX-License-Identifier: MIT
// How the fuzz targets read their input, and how the seed generator writes it.
//
// The parser target reads a sequence of transfers. Each starts with a length
// code: a byte 0x00 ... 0x7F is the length itself (so 0, 1 and 2 are one byte
// away), 0xFF is a full 512-byte packet, and 0x80 ... 0xFE takes the next byte
// too, for any length up to 512. The transfer's bytes follow, status bytes
// included; the last transfer gets whatever the input still holds.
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

inline constexpr int max_transfer = 512;
inline constexpr uint32_t max_file = 3u << 20;

struct reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

// The next transfer's length, from its code.
inline int transfer_length(reader &r) {
  const uint8_t c = r.byte();
  if (c < 0x80) return c;
  if (c == 0xFF) return max_transfer;
  const int v = (c & 0x7F) << 8 | r.byte();
  return v % (max_transfer + 1);
}

inline void put_transfer(std::vector<uint8_t> &out, const uint8_t *bytes, int len) {
  if (len < 0x80) {
    out.push_back(uint8_t(len));
  } else if (len == max_transfer) {
    out.push_back(0xFF);
  } else {
    out.push_back(uint8_t(0x80 | len >> 8));
    out.push_back(uint8_t(len));
  }
  out.insert(out.end(), bytes, bytes + len);
}

}  // namespace fuzz_input

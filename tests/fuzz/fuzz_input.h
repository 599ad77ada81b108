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
// even, the rest of the input is the file; after an odd one, a size code gives
// the file's size (up to 3 MiB, well past the loader's limit) and the rest of
// the input is repeated to fill it. The code is four bytes: the first gives
// the size's bit length E (0 for an empty file), the next three (big-endian)
// its bits below the top one. So every size is reachable. A first byte below
// 250 gives E = byte mod 17, a file under 64 KiB, cheap to check; 250 ... 255
// give E = 17 ... 22, up to 3 MiB, the loader's limit (2^20 bytes, E = 21)
// among them: those files cost some 100 ms each, and come in one run of 40.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

inline constexpr int packet = 512;
inline constexpr int max_packets = 128;
inline constexpr uint32_t max_file = 3u << 20;
inline constexpr int max_size_bits = 22;

struct reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

// The file's size, from its code; at most max_file.
inline constexpr int small_size_bits = 16;
inline constexpr int large_size_codes = 250;

inline uint32_t file_size(reader &r) {
  const int b = r.byte();
  const int e =
      b < large_size_codes ? b % (small_size_bits + 1) : small_size_bits + 1 + (b - large_size_codes);
  uint32_t m = 0;
  for (int i = 0; i < 3; i++) m = m << 8 | r.byte();
  if (e == 0) return 0;
  const uint32_t top = 1u << (e - 1);
  const uint32_t n = top | (m & (top - 1));
  return n < max_file ? n : max_file;
}

inline void put_file_size(std::vector<uint8_t> &out, uint32_t n) {
  int e = 0;
  while (e < max_size_bits && (n >> e) != 0) e++;
  const uint32_t m = e == 0 ? 0 : n & ((1u << (e - 1)) - 1);
  const int b = e <= small_size_bits ? e : large_size_codes + e - small_size_bits - 1;
  out.insert(out.end(), {uint8_t(b), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
}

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

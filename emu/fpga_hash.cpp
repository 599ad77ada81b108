// SPDX-License-Identifier: MIT
// The configuration path's checksums: CRC-32 over an image's payload and
// SHA-256 over the decoded bytes. The emulator keeps its own code for them
// and shares none with the program or the tests, so that a fault in one is
// not hidden by the other agreeing with it.
#include "fpga_hash.h"

namespace rxemu {

namespace {

// The twin, on purpose, of the tests' own CRC-32 (tests/support/png.cpp).
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

constexpr std::array<uint32_t, 64> sha_k = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The emulator's own SHA-256 rounds, written here so that it needs no
// library the program links.
void sha256_block(std::array<uint32_t, 8> &h, const uint8_t *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           uint32_t(p[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha_k[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void sha256_init(sha256_state &s) {
  s.h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  s.fill = 0;
  s.length = 0;
}

void sha256_update(sha256_state &s, const uint8_t *bytes, size_t count) {
  s.length += count;
  while (count > 0) {
    if (s.fill == 0 && count >= 64) {
      sha256_block(s.h, bytes);
      bytes += 64;
      count -= 64;
      continue;
    }
    size_t take = 64 - s.fill < count ? 64 - s.fill : count;
    for (size_t i = 0; i < take; ++i) s.block[s.fill + i] = bytes[i];
    s.fill += take;
    bytes += take;
    count -= take;
    if (s.fill == 64) {
      sha256_block(s.h, s.block.data());
      s.fill = 0;
    }
  }
}

std::string sha256_final_hex(sha256_state &s) {
  uint64_t bits = s.length * 8;
  // Padding: a one bit, zeros up to 56 bytes into a block, the bit length.
  uint8_t pad[72] = {0x80};
  size_t pad_len = (s.fill < 56 ? 56 - s.fill : 120 - s.fill);
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = uint8_t(bits >> (56 - 8 * i));
  uint64_t length = s.length;
  sha256_update(s, pad, pad_len + 8);
  s.length = length;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    uint8_t b = uint8_t(s.h[i / 4] >> (24 - 8 * (i % 4)));
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  return out;
}

std::string sha256_hex(const unsigned char *bytes, size_t count) {
  sha256_state s;
  sha256_init(s);
  sha256_update(s, bytes, count);
  return sha256_final_hex(s);
}

}  // namespace rxemu

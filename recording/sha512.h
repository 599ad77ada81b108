// SPDX-License-Identifier: MIT
// SHA-512 (FIPS 180-4), pure and incremental: the hashes of the SigMF files.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha512_state {
  uint64_t h[8];
  uint64_t bytes;            // message length so far (the bit length fits 2^64 for any file)
  unsigned char block[128];  // the bytes of an unfinished block
  size_t used;
};

void sha512_init(sha512_state &s);
void sha512_update(sha512_state &s, const void *data, size_t n);
// The digest, big-endian, 64 bytes; the state is spent.
void sha512_final(sha512_state &s, unsigned char digest[64]);
// The digest as 128 lower-case hex digits and a terminating zero.
void sha512_hex(sha512_state &s, char hex[129]);

// SPDX-License-Identifier: MIT
// Checksums of the configuration path: the CRC-32 that guards an image's
// payload and the SHA-256 that identifies the decoded bytes in the exchange
// log. Both run incrementally, so the decoder never has to hold an image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rxemu {

// CRC-32 as in zlib and Ethernet (reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF). Start with crc = 0 and feed the bytes in
// one or more calls: crc32_update(crc32_update(0, a), b) = crc32 of a then b.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, size_t count);

struct sha256_state {
  std::array<uint32_t, 8> h{};
  std::array<uint8_t, 64> block{};
  size_t fill = 0;      // bytes waiting in `block`
  uint64_t length = 0;  // bytes hashed so far
};

void sha256_init(sha256_state &s);
void sha256_update(sha256_state &s, const uint8_t *bytes, size_t count);
// Lower-case hex digest (64 characters); `s` is spent afterwards.
std::string sha256_final_hex(sha256_state &s);
// One-shot digest; the exchange log uses it too (declared again in model.h).
std::string sha256_hex(const unsigned char *bytes, size_t count);

}  // namespace rxemu

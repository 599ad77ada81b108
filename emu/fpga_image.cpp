// SPDX-License-Identifier: MIT
#include "fpga_image.h"

#include <cstdio>
#include <cstring>

#include "fpga_hash.h"

namespace rxemu {

namespace {

// Big-endian read. Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Both arguments travel as unsigned long long, so `fmt` may only use conversions of that width
// (%llu, %llX); an unused `b` is ignored.
std::string format(const char *fmt, unsigned long long a, unsigned long long b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace

void image_take_byte(image_summary &s, uint8_t b) {
  // Counts bytes beyond the payload too, which is how image_verdict notices trailing ones.
  uint64_t i = s.bytes++;
  if (i < image_header_bytes) {
    s.header[i] = b;
    // Set with the twelfth byte, so the length is known before the first payload byte is tested
    // against it.
    if (i + 1 == image_header_bytes) s.payload_length = be32(&s.header[4]);
  } else if (i - image_header_bytes < s.payload_length) {
    s.payload_crc = crc32_update(s.payload_crc, &b, 1);
  }
}

std::string image_verdict(const image_summary &s, int stray_bits) {
  if (s.bytes == 0)
    return stray_bits ? format("%llu stray bit(s) and no byte", unsigned(stray_bits)) : "empty image";
  // Compares only what arrived: "TB" alone passes here and is reported as a truncated header,
  // while "TX" is already wrong magic.
  size_t magic_seen = s.bytes < image_magic.size() ? size_t(s.bytes) : image_magic.size();
  if (std::memcmp(s.header.data(), image_magic.data(), magic_seen) != 0) return "wrong magic";
  if (s.bytes < image_header_bytes)
    return format("truncated header: %llu of %llu bytes", s.bytes, image_header_bytes);
  // Comes before the truncation test, so an absurd length is called oversize.
  if (s.payload_length > image_max_payload)
    return format("oversize: payload of %llu bytes, at most %llu", s.payload_length, image_max_payload);
  uint64_t total = image_header_bytes + uint64_t(s.payload_length);
  if (s.bytes < total) return format("truncated: %llu of %llu bytes", s.bytes, total);
  if (s.bytes > total) return format("%llu trailing byte(s) after the image", s.bytes - total);
  if (stray_bits) return format("%llu stray bit(s) after the image", unsigned(stray_bits));
  uint32_t expected = be32(&s.header[8]);
  // Meaningful only now that exactly `total` bytes are in: the running CRC covers the whole
  // payload.
  if (s.payload_crc != expected)
    return format("CRC mismatch: header %08llX, payload %08llX", expected, s.payload_crc);
  return "accepted";
}

std::string image_build(size_t payload_bytes) {
  if (payload_bytes > image_max_payload) payload_bytes = image_max_payload;
  std::string payload(payload_bytes, '\0');
  static constexpr char design[] = "tebo_4c: emulated four-channel receiver, 4 x 16-bit complex at 1 MS/s\n";
  size_t n = std::strlen(design) < payload_bytes ? std::strlen(design) : payload_bytes;
  std::memcpy(payload.data(), design, n);
  // The rest: a fixed pseudo-random fill (xorshift32), as dense as a real
  // bitstream and the same in every build.
  uint32_t x = 0x4C0FFEE5u;
  // Xorshift would stay at zero forever, so the seed must not be zero.
  for (size_t i = n; i < payload_bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    payload[i] = char(x >> 24);
  }
  uint32_t crc = crc32_update(0, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  uint32_t len = uint32_t(payload_bytes);
  std::string image(image_header_bytes, '\0');
  for (size_t i = 0; i < 4; ++i) {
    image[i] = char(image_magic[i]);
    // Most significant byte first, as be32 reads it: 0x1234 becomes 00 00 12 34.
    image[4 + i] = char(len >> (24 - 8 * i));
    image[8 + i] = char(crc >> (24 - 8 * i));
  }
  return image + payload;
}

}  // namespace rxemu

// SPDX-License-Identifier: MIT
// Test support: a PNG writer without zlib (deflate "stored" blocks, CRC-32
// and Adler-32).
#include "support/png.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace vz_test {

// Continues from the CRC of earlier data: the inversion on entry undoes the one on the previous
// return, so data fed in pieces gives the same value as in one call.
uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Both sums are reduced at every byte, so they cannot overflow. From a start value of 1, the
// single byte 97 gives a = 98 and b = 98, hence 0x00620062.
uint32_t adler32(const uint8_t *data, size_t length, uint32_t adler) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (size_t i = 0; i < length; ++i) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the body alone, while the CRC covers the type and the body but not the length.
void chunk(std::vector<uint8_t> &out, const char type[4], const std::vector<uint8_t> &body) {
  put32(out, static_cast<uint32_t>(body.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(&out[start], out.size() - start));
}

}  // namespace

std::vector<uint8_t> encode_png(const RgbImage &image) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(image.width));
  put32(ihdr, static_cast<uint32_t>(image.height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
  chunk(out, "IHDR", ihdr);

  // Scanlines, each with filter type 0, as a zlib stream of stored blocks.
  std::vector<uint8_t> raw;
  size_t row = static_cast<size_t>(image.width) * 3;
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), image.rgb.begin() + y * row, image.rgb.begin() + (y + 1) * row);
  }
  // The two zlib header bytes read as one big-endian number must be a multiple of 31: 0x7801 is 31
  // * 991.
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  // The body runs at least once, so even an image without rows gets its final block.
  do {
    // A stored block's length has 16 bits. An image of 100 x 300 has 300 * 301 = 90300 raw bytes,
    // split into 65535 and 24765.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // The length is repeated inverted, low byte first like the length itself.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  // The checksum is over the scanlines, not the block headers, and goes high byte first.
  put32(z, adler32(raw.data(), raw.size()));
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

bool write_png(const std::string &path, const RgbImage &image) {
  std::vector<uint8_t> png = encode_png(image);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first in the expression so that the file is closed even after a short write; it
  // also reports errors in flushing buffered data.
  ok = (fclose(f) == 0) && ok;
  return ok;
}

}  // namespace vz_test

// SPDX-License-Identifier: MIT
// Test support: a small PNG writer.
//
// write_png() writes 8-bit RGB as a PNG without zlib (deflate "stored"
// blocks, CRC-32 and Adler-32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pixels.h"

namespace vz_test {

// PNG encoding of 8-bit RGB; write_png returns false (with errno set) on an I/O failure.
std::vector<uint8_t> encode_png(const RgbImage &image);
bool write_png(const std::string &path, const RgbImage &image);

// The checksums the PNG writer uses, exposed for its tests.
uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc = 0);
uint32_t adler32(const uint8_t *data, size_t length, uint32_t adler = 1);

}  // namespace vz_test

// SPDX-License-Identifier: MIT
// The emulator's configuration image: the format (described in fpga.cpp),
// an incremental checker the configuration port feeds byte by byte, and the
// builder behind fpga_make_image and tool_mkimage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rxemu {

inline constexpr std::array<uint8_t, 4> image_magic = {'T', 'B', '4', 'C'};
inline constexpr size_t image_header_bytes = 12;
// The loader takes files of at most 1 MiB; so does the configuration memory.
inline constexpr uint32_t image_max_payload = 1048576 - image_header_bytes;

struct image_summary {
  uint64_t bytes = 0;  // bytes decoded
  std::array<uint8_t, image_header_bytes> header{};
  uint32_t payload_length = 0;  // from the header, once complete
  uint32_t payload_crc = 0;     // CRC-32 of the payload bytes so far
};

void image_take_byte(image_summary &s, uint8_t b);

// "accepted", or why the image is refused. `stray_bits` is the number of bits
// clocked in after the last whole byte.
std::string image_verdict(const image_summary &s, int stray_bits);

// A valid image with `payload_bytes` bytes of payload (at most
// image_max_payload): a design name, then bytes that look like a bitstream.
std::string image_build(size_t payload_bytes);

}  // namespace rxemu

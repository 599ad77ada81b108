// SPDX-License-Identifier: MIT
// The configuration stream as the program's loader builds and sends it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fpga.h"

namespace emu_fpga_test {

using bytes = std::vector<uint8_t>;

constexpr uint8_t loader_mask = 0xAC;

// Two bytes per bit, most significant first: data on pin 3 with the clock
// (pin 2) low, then the same with the clock high.
inline bytes expand(const std::string &file) {
  bytes out;
  out.reserve(file.size() * 16);
  for (unsigned char b : file)
    for (int j = 0; j < 8; ++j) {
      uint8_t d = uint8_t(((b >> (7 - j)) & 1) * 0x08);
      out.push_back(d);
      out.push_back(d | 0x04);
    }
  return out;
}

// The three single-byte preamble writes, then the body in chunks of `chunk`
// bytes (the bridge may hand it over in any pieces; 0: one piece), then the
// end of bit-bang mode.
inline void load(const std::string &file, size_t chunk = 0, uint8_t mask = loader_mask) {
  for (uint8_t b : {0x00, 0x80, 0x00}) rxemu::fpga_portb_write(&b, 1, mask);
  bytes body = expand(file);
  if (chunk == 0) chunk = body.size() ? body.size() : 1;
  for (size_t i = 0; i < body.size(); i += chunk)
    rxemu::fpga_portb_write(body.data() + i, std::min(chunk, body.size() - i), mask);
  rxemu::fpga_config_end();
}

}  // namespace emu_fpga_test

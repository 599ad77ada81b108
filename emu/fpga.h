// SPDX-License-Identifier: MIT
// The receiver's FPGA as the FT2232 bridge sees it: configured through port B
// in asynchronous bit-bang mode, then a source of sample frames on port A that
// follows the tuning commands.
//
// The bridge model (bus, interfaces, bit modes, FIFO, timing, faults, log)
// calls these; nothing here knows about USB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rxemu {

// --- configuration ---------------------------------------------------------

// Power-on state: unconfigured, decoder idle, tuned to word 0.
void fpga_reset();

// Bytes written to port B (bulk OUT 0x04) while port B is in asynchronous
// bit-bang mode. `mask` is the pin mask of that mode (outputs set); pins that
// are inputs read as 0. The decoder follows pin 7 (start pulse), pin 2 (clock,
// sampled on its rising edge) and pin 3 (data), bits most significant first.
void fpga_portb_write(const uint8_t *bytes, size_t count, uint8_t mask);

// Called when port B leaves bit-bang mode or the channel-B handle closes:
// the image received so far is checked and the FPGA is configured or not.
void fpga_config_end();

bool fpga_configured();

// What the last configuration attempt did, for the exchange log.
struct config_report {
  bool attempted = false;
  bool accepted = false;
  std::string reason;  // "accepted", or why the image was rejected
  uint64_t bytes = 0;  // bytes decoded from the bit-bang stream
  std::string sha256;  // digest of the decoded bytes, hex
};
const config_report &fpga_last_config();

// Builds a valid configuration image of about `payload_bytes` into `out`
// (the emulator's own format: header with magic, payload length, CRC-32).
std::string fpga_make_image(size_t payload_bytes);

// --- sample frames ---------------------------------------------------------

inline constexpr int frame_words = 4099;  // 3 header words + 512 x 4 complex
inline constexpr int frame_bytes = 4 + 2 * frame_words;

// A tuning command arrived on bulk OUT 0x02 (the 4 command bytes).
void fpga_command(const uint8_t *bytes, size_t count);
// The tuning in force: the tuning commands taken since the design started
// (bits 63 to 32) and the tuning word (bits 23 to 0). A frame is made under
// the tuning in force when its first sample is taken: a command changes the
// frames begun after it, never the one being made, nor those already made
// and waiting in the frame buffer or the bridge's FIFO.
uint64_t fpga_tuning();

// The wire bytes of frame number `counter` (0xAA 0x55, count, big-endian
// words), with the 12-bit counter and header words filled in. The samples come
// from a precomputed ring so that producing a frame costs a memcpy, not a
// synthesis. `overflow` tells the FPGA that frames were lost before this one.
// The returned pointer stays valid until the next call. Made under the
// tuning in force now, or under `tuning` as fpga_tuning() gave it when the
// frame was begun.
const uint8_t *fpga_frame(uint32_t counter, bool overflow);
const uint8_t *fpga_frame(uint32_t counter, bool overflow, uint64_t tuning);

// The burst scene: the first frame sent with a counter of burst_first_counter
// or more also carries the burst, and no other frame does (until the next
// fpga_set_burst(true)). fpga_last_frame_burst tells whether the frame
// fpga_frame returned last carried it.
void fpga_set_burst(bool on);
bool fpga_last_frame_burst();

// Sample rate in complex samples per second per channel (default 1e6); the
// scene is synthesised for it.
void fpga_set_sample_rate(double rate);

}  // namespace rxemu

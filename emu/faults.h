// SPDX-License-Identifier: MIT
// The faults the emulator can inject, read from the RXEMU_FAULTS syntax
// (comma-separated items; the syntax of each is in emu/README.md), and what
// the frame faults make of the receiver's frames (emu/hostile.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rxemu {

// Which packets or frames a fault hits: one or more single ones ("@N") and/or
// every E-th ("/E"), or all of them.
struct selector {
  bool all = false;
  uint64_t every = 0;
  std::array<uint64_t, 16> at{};
  int count = 0;

  bool active() const { return all || every != 0 || count != 0; }
  // `n` counts from 1 (packets: the n-th packet; frames: counter + 1).
  bool match(uint64_t n) const {
    if (all) return true;
    if (every != 0 && n % every == 0) return true;
    for (int i = 0; i < count; i++)
      if (at[i] == n) return true;
    return false;
  }
};

inline constexpr int packet_limit = 512;     // longest bulk packet, bytes
inline constexpr int garbage_limit = 65536;  // most noise bytes after one frame

enum class bus_layout { one_bridge, no_bridge, two_bridges, other_first, jtag_first };

struct burst {
  double start = 0;
  double length = 0;
};

struct fault_set {
  bus_layout bus = bus_layout::one_bridge;
  bool no_serial = false;    // the bridges have no serial string (iSerialNumber 0)
  bool odd_strings = false;  // the other bridges' strings hold control characters
  bool open_refused = false;
  std::array<bool, 2> kernel_driver{};
  bool detach_fail = false;
  std::array<bool, 2> claim_busy{};
  bool bitmode_fail = false;
  bool command_stall = false;     // every bulk OUT request to channel A's command endpoint stalls
  int64_t alloc_fail_after = -1;  // successes before libusb_alloc_transfer fails; -1: never

  // Packets on endpoint 0x81, numbered from 1 in the order they leave the bridge.
  selector drop;     // lost on the bus
  selector shorten;  // cut to short_length bytes (status bytes included)
  int short_length = 102;
  selector stall;  // the transfer that would get it completes with a stall

  std::array<burst, 8> bursts{};  // no data on the bus during these
  int burst_count = 0;
  double unplug_at = -1;   // seconds; -1: never
  double config_rate = 0;  // channel B drain, bytes/s; 0: the default

  // Hostile streams, by frame (counter + 1).
  selector garbage;  // garbage_bytes of noise after the frame
  int garbage_bytes = 64;
  selector count0;        // count field 0
  selector count65535;    // count field 65535
  selector short_frames;  // count field and payload cut to short_words
  int short_words = 3;
  selector sync_in_payload;  // 0xAA 0x55 pairs written into the samples

  bool hostile() const {
    return garbage.active() || count0.active() || count65535.active() || short_frames.active() ||
           sync_in_payload.active();
  }
};

// Parses a fault list; false with a message in *error for anything it does
// not understand (then *out is left as the empty set).
bool parse_faults(const char *text, fault_set *out, std::string *error);

// --- hostile frames (emu/hostile.cpp) ----------------------------------------

// Whether a frame fault hits the frame with this counter.
bool hostile_frame(const fault_set &f, uint64_t counter);
// The frame's length on the wire, frame faults included.
int hostile_length(const fault_set &f, uint64_t counter);
// The hostile variant of the FPGA's frame `frame` (frame_bytes long), made in
// `out`: `length` bytes, as hostile_length gave.
void hostile_rewrite(const fault_set &f, const uint8_t *frame, uint64_t counter, int length,
                     std::vector<uint8_t> &out);

}  // namespace rxemu

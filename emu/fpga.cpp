// SPDX-License-Identifier: MIT
// The receiver's FPGA as a device model: a serial configuration port on the
// bridge's port B that decodes the bit-bang stream into an image and checks
// it, a command parser on port A that takes tuning words, and the sample
// source that fills port A's FIFO with frames.
//
// Configuration image (the emulator's own format, all fields big-endian):
//
//   offset 0   4 bytes  magic "TB4C"
//   offset 4   4 bytes  payload length L, at most image_max_payload
//   offset 8   4 bytes  CRC-32 (zlib's) of the payload
//   offset 12  L bytes  payload
//
// The length in the header fixes the image's size exactly: a stream that
// ends short is truncated, and any byte (or stray bit) after the payload
// rejects the image, since a stream that runs on past its image is a loader
// fault worth seeing rather than padding to skip.
#include "fpga.h"

#include <array>
#include <atomic>
#include <cstring>

#include "fpga_hash.h"
#include "fpga_image.h"
#include "fpga_scene.h"

namespace rxemu {

namespace {

// --- configuration port ----------------------------------------------------

constexpr uint8_t pin_clock = 0x04;    // pin 2, data sampled on its rising edge
constexpr uint8_t pin_data = 0x08;     // pin 3
constexpr uint8_t pin_program = 0x80;  // pin 7, a high pulse restarts configuration

enum class port_phase {
  idle,       // no start pulse since the last check: clock edges are ignored
  program,    // pin 7 high: configuration memory cleared, waiting for it to fall
  receiving,  // pin 7 low again: every rising clock edge shifts in a data bit
};

struct config_port {
  port_phase phase = port_phase::idle;
  bool written = false;  // bytes arrived since the last check
  uint8_t pins = 0;      // pin levels after the last byte
  uint8_t shift = 0;     // bits of the byte being assembled
  int bits = 0;          // how many of them
  image_summary image;   // what has been decoded so far
  sha256_state sha;
};

void start_image(config_port &p) {
  p.shift = 0;
  p.bits = 0;
  p.image = image_summary{};
  sha256_init(p.sha);
}

// --- tuning commands and frames ----------------------------------------------

struct command_parser {
  int have = 0;  // bytes of the current command collected, 0 = waiting for an opcode
  std::array<uint8_t, 3> arg{};
};

constexpr uint16_t flag_overflow = 0x8000;  // word 0: frames were lost before this one

// The precomputed frames. Each slot remembers the tuning and rate it was
// synthesised for and is made anew, on its own, the first time it goes out
// after a change.
struct frame_ring {
  struct stamp {
    bool valid = false;
    uint32_t word = 0;
    double rate = 0.0;
  };
  stamp made[ring_frames];
  uint8_t frames[ring_frames][frame_bytes];
};

// The FPGA, one per process: a plain global, as the bridge model's is.
struct fpga_state {
  config_port port;
  config_report report;
  std::atomic<bool> configured{false};
  // The tuning word in force together with the number of tuning commands
  // taken (count << 32 | word), written by the command parser and read by the
  // frame source, which may run on the bridge's own thread.
  std::atomic<uint64_t> tuning{0};
  std::atomic<double> sample_rate{1e6};
  command_parser parser;
  frame_ring ring;
  // The burst, sent once in a copy of its frame: the ring stays as it was.
  bool burst_armed = false;
  bool last_burst = false;
  uint8_t burst_frame[frame_bytes];
};

fpga_state the_fpga;

void put_word(uint8_t *frame, int index, uint16_t w) {
  frame[4 + 2 * index] = uint8_t(w >> 8);
  frame[4 + 2 * index + 1] = uint8_t(w);
}

}  // namespace

// --- configuration -----------------------------------------------------------

void fpga_reset() {
  the_fpga.port = config_port{};
  the_fpga.report = config_report{};
  the_fpga.configured.store(false);
  the_fpga.parser = command_parser{};
  the_fpga.tuning.store(0);
  the_fpga.burst_armed = false;
  the_fpga.last_burst = false;
  // The scene may have changed with the reset: every frame is made anew.
  for (auto &made : the_fpga.ring.made) made = frame_ring::stamp{};
  scene_prepare();
}

void fpga_portb_write(const uint8_t *bytes, size_t count, uint8_t mask) {
  config_port &p = the_fpga.port;
  if (count > 0) p.written = true;
  for (size_t i = 0; i < count; ++i) {
    uint8_t pins = bytes[i] & mask;
    uint8_t rose = pins & ~p.pins;
    uint8_t fell = p.pins & ~pins;
    p.pins = pins;
    if (rose & pin_program) {
      // Like a real FPGA's program pulse: the running design is gone at once,
      // and with it its tuning register; a new design starts at word 0.
      the_fpga.configured.store(false);
      the_fpga.parser = command_parser{};
      the_fpga.tuning.store(0);
      p.phase = port_phase::program;
      start_image(p);
    } else if ((fell & pin_program) && p.phase == port_phase::program) {
      p.phase = port_phase::receiving;
    } else if ((rose & pin_clock) && p.phase == port_phase::receiving) {
      p.shift = uint8_t(p.shift << 1 | ((pins & pin_data) ? 1 : 0));
      if (++p.bits == 8) {
        image_take_byte(p.image, p.shift);
        sha256_update(p.sha, &p.shift, 1);
        p.shift = 0;
        p.bits = 0;
      }
    }
  }
}

void fpga_config_end() {
  config_port &p = the_fpga.port;
  config_report &r = the_fpga.report;
  if (p.phase == port_phase::idle) {
    // Bit-bang traffic that never pulsed pin 7 configures nothing and erases
    // nothing; without any traffic there was no attempt at all.
    if (p.written) {
      r = config_report{};
      r.attempted = true;
      r.reason = "no start pulse on pin 7";
      r.sha256 = sha256_hex(nullptr, 0);
    }
    p.written = false;
    return;
  }
  r = config_report{};
  r.attempted = true;
  r.bytes = p.image.bytes;
  r.sha256 = sha256_final_hex(p.sha);
  if (p.phase == port_phase::program)
    r.reason = "pin 7 still high: configuration never started";
  else
    r.reason = image_verdict(p.image, p.bits);
  r.accepted = r.reason == "accepted";
  the_fpga.configured.store(r.accepted);
  p.phase = port_phase::idle;
  p.written = false;
  start_image(p);
}

bool fpga_configured() { return the_fpga.configured.load(); }

const config_report &fpga_last_config() { return the_fpga.report; }

// --- sample frames -------------------------------------------------------------

void fpga_command(const uint8_t *bytes, size_t count) {
  // Without a design nothing listens on port A: the bytes are lost.
  if (!the_fpga.configured.load()) return;
  // Port A's receive FIFO is a byte stream: a command may arrive split over
  // transfers, and bytes that are no known opcode are skipped.
  command_parser &c = the_fpga.parser;
  for (size_t i = 0; i < count; ++i) {
    if (c.have == 0) {
      if (bytes[i] == opcode_tune) c.have = 1;
      continue;
    }
    c.arg[size_t(c.have - 1)] = bytes[i];
    if (++c.have == 4) {
      uint32_t word = uint32_t(c.arg[0]) << 16 | uint32_t(c.arg[1]) << 8 | c.arg[2];
      uint64_t commands = (the_fpga.tuning.load() >> 32) + 1;
      the_fpga.tuning.store(commands << 32 | word);
      c.have = 0;
    }
  }
}

uint64_t fpga_tuning() { return the_fpga.tuning.load(); }

const uint8_t *fpga_frame(uint32_t counter, bool overflow) {
  return fpga_frame(counter, overflow, the_fpga.tuning.load());
}

const uint8_t *fpga_frame(uint32_t counter, bool overflow, uint64_t t) {
  frame_ring &ring = the_fpga.ring;
  uint32_t word = uint32_t(t) & 0xFFFFFF;
  double rate = the_fpga.sample_rate.load();
  int slot = int(counter % ring_frames);
  uint8_t *f = ring.frames[slot];
  frame_ring::stamp &made = ring.made[slot];
  if (!made.valid || word != made.word || rate != made.rate) {
    // Each frame's samples are synthesised for the tuning it was made under
    // when it first goes out, about 1/32 of the ring's cost.
    scene_synthesise_frame(f, slot, tuning_centre_hz(word), rate);
    f[0] = 0xAA;
    f[1] = 0x55;
    f[2] = uint8_t(frame_words >> 8);
    f[3] = uint8_t(frame_words & 0xFF);
    made = {true, word, rate};
  }
  uint32_t commands = uint32_t(t >> 32);
  put_word(f, 0, uint16_t((overflow ? flag_overflow : 0) | (counter & 0x0FFF)));
  put_word(f, 1, uint16_t((commands & 0xFF) << 8 | (word >> 16)));
  put_word(f, 2, uint16_t(word & 0xFFFF));
  the_fpga.last_burst = false;
  if (the_fpga.burst_armed && counter >= burst_first_counter) {
    the_fpga.burst_armed = false;
    the_fpga.last_burst = true;
    memcpy(the_fpga.burst_frame, f, frame_bytes);
    scene_add_burst(the_fpga.burst_frame, tuning_centre_hz(word), rate);
    return the_fpga.burst_frame;
  }
  return f;
}

void fpga_set_burst(bool on) {
  the_fpga.burst_armed = on;
  the_fpga.last_burst = false;
}

bool fpga_last_frame_burst() { return the_fpga.last_burst; }

void fpga_set_sample_rate(double rate) {
  if (rate > 0.0) the_fpga.sample_rate.store(rate);
}

// --- images --------------------------------------------------------------------

std::string fpga_make_image(size_t payload_bytes) {
  if (payload_bytes > image_max_payload) payload_bytes = image_max_payload;
  return image_build(payload_bytes);
}

}  // namespace rxemu

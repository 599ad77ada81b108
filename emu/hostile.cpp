// SPDX-License-Identifier: MIT
// Hostile frames: what the frame faults (garbage, count0, count65535,
// shortframes, sync-in-payload) make of the receiver's frames before they
// enter the bridge's FIFO. Pure computation; the stream decides when.
#include "faults.h"
#include "fpga.h"

#include <cstring>

namespace rxemu {

namespace {

// The body of a frame that shortframes cut: sync, count and that many words.
int body_length(const fault_set &f, uint64_t n) {
  return f.short_frames.match(n) ? 4 + 2 * f.short_words : frame_bytes;
}

}  // namespace

bool hostile_frame(const fault_set &f, uint64_t counter) {
  uint64_t n = counter + 1;
  return f.garbage.match(n) || f.count0.match(n) || f.count65535.match(n) || f.short_frames.match(n) ||
         f.sync_in_payload.match(n);
}

int hostile_length(const fault_set &f, uint64_t counter) {
  uint64_t n = counter + 1;
  int len = body_length(f, n);
  if (f.garbage.match(n)) len += f.garbage_bytes;
  return len;
}

void hostile_rewrite(const fault_set &f, const uint8_t *frame, uint64_t counter, int length,
                     std::vector<uint8_t> &out) {
  uint64_t n = counter + 1;
  out.assign(size_t(length), 0);
  int body = body_length(f, n);
  memcpy(out.data(), frame, size_t(body));
  if (f.short_frames.match(n)) {
    out[2] = uint8_t(f.short_words >> 8);
    out[3] = uint8_t(f.short_words & 0xFF);
  }
  if (f.sync_in_payload.match(n)) {
    // Sync pairs on and off word boundaries: AA 55 00 AA 55 00.
    static const uint8_t pattern[6] = {0xAA, 0x55, 0x00, 0xAA, 0x55, 0x00};
    for (int at = 4 + 2 * 3; at + 6 <= body; at += 512) memcpy(out.data() + at, pattern, 6);
  }
  if (f.count0.match(n)) out[2] = out[3] = 0;
  if (f.count65535.match(n)) out[2] = out[3] = 0xFF;
  if (f.garbage.match(n)) {
    uint64_t x = counter * 0x9E3779B97F4A7C15ull + 1;
    for (int i = body; i < length; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[size_t(i)] = uint8_t(x >> 32);
    }
    // Noise with false sync pairs in it, now and then.
    for (int i = body + 5; i + 1 < length; i += 37) {
      out[size_t(i)] = 0xAA;
      out[size_t(i) + 1] = 0x55;
    }
  }
}

}  // namespace rxemu

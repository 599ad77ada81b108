// SPDX-License-Identifier: MIT
// The retune notice: whether the centre frequency asked of the receiver has
// changed since a reader last looked. The frequency labels and the bench
// views each keep one over the tuning record's frequency, so both see a
// retune the same way: bit for bit (the same value set again is no retune,
// -0.0 is not 0.0). Header only; nothing to link.
#pragma once

#include <bit>
#include <cstdint>

struct retune_notice {
  uint64_t freq_bits = 0;  // the frequency last seen, bit for bit
  bool seen = false;       // a frequency has been seen
};

// True when freq is not the frequency the notice saw last (or it saw none
// yet); the notice then holds freq.
inline bool retuned(retune_notice &n, double freq) {
  const uint64_t bits = std::bit_cast<uint64_t>(freq);
  const bool moved = !n.seen || bits != n.freq_bits;
  n.freq_bits = bits;
  n.seen = true;
  return moved;
}

// SPDX-License-Identifier: MIT
// The samples of a frame into the caller's buffers: the frame's words, four
// channels per sample instant, each imaginary then real, to I/Q pairs of the
// chosen channels in the order the caller chose them.
#include "soapy/soapy.h"

namespace vzsoapy {

void samples_cs16(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset) {
  for (int j = 0; j < nchan; j++) {
    const int c = chans[j];
    int16_t *out = static_cast<int16_t *>(buffs[j]) + 2 * offset;
    for (int k = 0; k < count; k++) {
      out[2 * k] = int16_t(frame[real_word(c, first + k)]);
      out[2 * k + 1] = int16_t(frame[imag_word(c, first + k)]);
    }
  }
}

void samples_cf32(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset) {
  // A power of two: every 16-bit value divides exactly.
  constexpr float scale = 1.0f / 32768.0f;
  for (int j = 0; j < nchan; j++) {
    const int c = chans[j];
    float *out = static_cast<float *>(buffs[j]) + 2 * offset;
    for (int k = 0; k < count; k++) {
      out[2 * k] = float(int16_t(frame[real_word(c, first + k)])) * scale;
      out[2 * k + 1] = float(int16_t(frame[imag_word(c, first + k)])) * scale;
    }
  }
}

}  // namespace vzsoapy

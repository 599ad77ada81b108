// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the frame parser's word swap on NEON
// (every aarch64 processor), 16 or 8 words at a time.
#pragma once

#include <arm_neon.h>

#include <cstdint>

inline int unpack_swap_words_vec(uint16_t *dst, const unsigned char *src, int n) {
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const uint8x16_t a = vrev16q_u8(vld1q_u8(src + 2 * k));
    const uint8x16_t b = vrev16q_u8(vld1q_u8(src + 2 * k + 16));
    vst1q_u16(dst + k, vreinterpretq_u16_u8(a));
    vst1q_u16(dst + k + 8, vreinterpretq_u16_u8(b));
  }
  for (; k + 8 <= n; k += 8) vst1q_u16(dst + k, vreinterpretq_u16_u8(vrev16q_u8(vld1q_u8(src + 2 * k))));
  return k;
}

// SPDX-License-Identifier: MIT
// The samples of a frame with NEON, part of every aarch64 processor: four
// instants loaded de-interleaved by channel in one structure load, the halves
// swapped by a 16-bit reversal in each pair.
#include <arm_neon.h>

#include "soapy/samples_kernel.h"

namespace {

struct neon_ops {
  using v = uint32x4_t;
  static void load_channels(const uint16_t *p, v *c) {
    const uint32x4x4_t t = vld4q_u32(reinterpret_cast<const uint32_t *>(p));
    c[0] = t.val[0];
    c[1] = t.val[1];
    c[2] = t.val[2];
    c[3] = t.val[3];
  }
  static int16x8_t swap(v x) { return vreinterpretq_s16_u16(vrev32q_u16(vreinterpretq_u16_u32(x))); }
  static int32x4_t widen_lo(int16x8_t s) { return vmovl_s16(vget_low_s16(s)); }
  static int32x4_t widen_hi(int16x8_t s) { return vmovl_high_s16(s); }
};

}  // namespace

VZ_SAMPLES_VECTOR_PATH(neon, neon_ops)

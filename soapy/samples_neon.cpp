// SPDX-License-Identifier: MIT
// The samples of a frame with NEON, part of every aarch64 processor: four
// instants loaded de-interleaved by channel in one structure load, the halves
// swapped by a 16-bit reversal in each pair.
#include <arm_neon.h>

#include "soapy/samples_kernel.h"

namespace {

struct neon_ops {
  using v = uint32x4_t;
  static constexpr int instants = 4;
  static void load_channels(const uint16_t *p, v *c) {
    const uint32x4x4_t t = vld4q_u32(reinterpret_cast<const uint32_t *>(p));
    c[0] = t.val[0];
    c[1] = t.val[1];
    c[2] = t.val[2];
    c[3] = t.val[3];
  }
  static int16x8_t swap(v x) { return vreinterpretq_s16_u16(vrev32q_u16(vreinterpretq_u16_u32(x))); }
  static void store_cs16(int16_t *out, v x) { vst1q_s16(out, swap(x)); }
  static void store_cf32(float *out, v x) {
    const int16x8_t s = swap(x);
    vst1q_f32(out, vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(s))), cf32_scale));
    vst1q_f32(out + 4, vmulq_n_f32(vcvtq_f32_s32(vmovl_high_s16(s)), cf32_scale));
  }
};

}  // namespace

namespace vzsoapy {

void samples_cs16_neon(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                       void *const *buffs, size_t offset) {
  samples_body<neon_ops, pairs_as::cs16>(frame, first, count, chans, nchan, buffs, offset);
}

void samples_cf32_neon(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                       void *const *buffs, size_t offset) {
  samples_body<neon_ops, pairs_as::cf32>(frame, first, count, chans, nchan, buffs, offset);
}

}  // namespace vzsoapy

// SPDX-License-Identifier: MIT
// The transform and the levels laid out for NEON (Advanced SIMD), which every
// aarch64 processor has: four single-precision or, as two halves, four
// double-precision lanes. The products and sums stay separate instructions
// (-ffp-contract=off: GCC writes these operations as plain arithmetic, which
// it would otherwise fuse into fmla/fmls), so the results equal the literal
// code's to the bit. The lanes' arithmetic is the shared one
// (vector_lanes.h); this unit adds the 4 x 4 transposition, the sign mask,
// the conversions and the square root of NEON.
#include <arm_neon.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"
#include "dsp/vector_lanes.h"

namespace {

struct neon_f : float_lanes<4> {
  static void transpose(f *r) {
    const float32x4_t t0 = vtrn1q_f32(r[0], r[1]), t1 = vtrn2q_f32(r[0], r[1]);
    const float32x4_t t2 = vtrn1q_f32(r[2], r[3]), t3 = vtrn2q_f32(r[2], r[3]);
    r[0] = pairs(vtrn1q_f64(pairs(t0), pairs(t2)));
    r[1] = pairs(vtrn1q_f64(pairs(t1), pairs(t3)));
    r[2] = pairs(vtrn2q_f64(pairs(t0), pairs(t2)));
    r[3] = pairs(vtrn2q_f64(pairs(t1), pairs(t3)));
  }
  // Two lanes moved as one 64-bit unit, and back.
  static float64x2_t pairs(float32x4_t v) { return vreinterpretq_f64_f32(v); }
  static float32x4_t pairs(float64x2_t v) { return vreinterpretq_f32_f64(v); }
  // The sign bit of lane j as bit j.
  static int mask(f v) {
    const int32x4_t place = {0, 1, 2, 3};
    return int(vaddvq_u32(vshlq_u32(vshrq_n_u32(vreinterpretq_u32_f32(v), 31), place)));
  }
};

// Four doubles as two halves.
struct neon_d : double_lanes<neon_f, 2> {
  static d from_ps(float32x4_t v) { return {{vcvt_f64_f32(vget_low_f32(v)), vcvt_high_f64_f32(v)}}; }
  static d from_epi32(int32x4_t v) {
    return {{vcvtq_f64_s64(vmovl_s32(vget_low_s32(v))), vcvtq_f64_s64(vmovl_high_s32(v))}};
  }
  static float32x4_t to_ps(d v) { return vcvt_high_f32_f64(vcvt_f32_f64(v.v[0]), v.v[1]); }
  static d sqrt(d a) { return {{vsqrtq_f64(a.v[0]), vsqrtq_f64(a.v[1])}}; }
};

}  // namespace

VZ_DSP_VECTOR_PATH(neon, neon_f, neon_d)

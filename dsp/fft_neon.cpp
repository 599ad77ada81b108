// SPDX-License-Identifier: MIT
// The transform and the levels laid out for NEON (Advanced SIMD), which every
// aarch64 processor has: four single-precision or, as two halves, four
// double-precision lanes. The products and sums stay separate instructions
// (-ffp-contract=off: GCC writes these operations as plain arithmetic, which
// it would otherwise fuse into fmla/fmls), so the results equal the literal
// code's to the bit.
// Its lane operations are twins, on purpose, of those of the other
// instruction sets (fft_sse2.cpp, fft_avx2.cpp, fft_avx512.cpp, fft_neon.cpp):
// one set a file, each what the shared kernels (fft_kernel.h, level_kernel.h)
// ask of its lanes.
#include <arm_neon.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"

namespace {

struct neon_f {
  using f = float32x4_t;
  static constexpr uint32_t lanes = 4;
  static f load(const float *p) { return vld1q_f32(p); }
  static void store(float *p, f v) { vst1q_f32(p, v); }
  static f set1(float v) { return vdupq_n_f32(v); }
  static f add(f a, f b) { return vaddq_f32(a, b); }
  static f sub(f a, f b) { return vsubq_f32(a, b); }
  static f mul(f a, f b) { return vmulq_f32(a, b); }
  static void transpose(f *r) {
    const f t0 = vtrn1q_f32(r[0], r[1]), t1 = vtrn2q_f32(r[0], r[1]);
    const f t2 = vtrn1q_f32(r[2], r[3]), t3 = vtrn2q_f32(r[2], r[3]);
    r[0] = pairs(vtrn1q_f64(pairs(t0), pairs(t2)));
    r[1] = pairs(vtrn1q_f64(pairs(t1), pairs(t3)));
    r[2] = pairs(vtrn2q_f64(pairs(t0), pairs(t2)));
    r[3] = pairs(vtrn2q_f64(pairs(t1), pairs(t3)));
  }
  // Two lanes moved as one 64-bit unit, and back.
  static float64x2_t pairs(f v) { return vreinterpretq_f64_f32(v); }
  static f pairs(float64x2_t v) { return vreinterpretq_f32_f64(v); }
};

// The single-precision and 32-bit integer side of four lanes.
struct neon_s {
  using f = float32x4_t;
  using i = int32x4_t;
  static constexpr uint32_t lanes = 4;
  static f load(const float *p) { return vld1q_f32(p); }
  static void store(float *p, f v) { vst1q_f32(p, v); }
  static f fset1(float v) { return vdupq_n_f32(v); }
  static i iset1(int v) { return vdupq_n_s32(v); }
  static f as_f(i v) { return vreinterpretq_f32_s32(v); }
  static i as_i(f v) { return vreinterpretq_s32_f32(v); }
  static f as_f(uint32x4_t v) { return vreinterpretq_f32_u32(v); }
  static f fdiv(f a, f b) { return vdivq_f32(a, b); }
  static f fand(f a, f b) { return as_f(vandq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b))); }
  static f fcmpgt(f a, f b) { return as_f(vcgtq_f32(a, b)); }
  static f fcmpge(f a, f b) { return as_f(vcgeq_f32(a, b)); }
  static f fcmplt(f a, f b) { return as_f(vcltq_f32(a, b)); }
  static i iand(i a, i b) { return vandq_s32(a, b); }
  static i ior(i a, i b) { return vorrq_s32(a, b); }
  static i iandnot(i a, i b) { return vbicq_s32(b, a); }  // (not a) and b
  static i isub(i a, i b) { return vsubq_s32(a, b); }
  static i ishr23(i a) { return vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(a), 23)); }
  static i icmpgt(i a, i b) { return vreinterpretq_s32_u32(vcgtq_s32(a, b)); }
  static i icmplt(i a, i b) { return vreinterpretq_s32_u32(vcltq_s32(a, b)); }
  static i icmpeq(i a, i b) { return vreinterpretq_s32_u32(vceqq_s32(a, b)); }
  // The sign bit of lane j as bit j.
  static int mask(f v) {
    const int32x4_t place = {0, 1, 2, 3};
    return int(vaddvq_u32(vshlq_u32(vshrq_n_u32(vreinterpretq_u32_f32(v), 31), place)));
  }
  // Lanes of `yes` where bit j of `bits` is set, else lanes of `no`.
  static f select(int bits, f yes, f no) {
    const int32x4_t bit = {1, 2, 4, 8};
    return vbslq_f32(vtstq_s32(vdupq_n_s32(bits), bit), yes, no);
  }
};

// Four doubles as two halves.
struct neon_d {
  using S = neon_s;
  struct d {
    float64x2_t lo, hi;
  };
  static d set1(double v) { return {vdupq_n_f64(v), vdupq_n_f64(v)}; }
  static d from_ps(float32x4_t v) { return {vcvt_f64_f32(vget_low_f32(v)), vcvt_high_f64_f32(v)}; }
  static d from_epi32(int32x4_t v) {
    return {vcvtq_f64_s64(vmovl_s32(vget_low_s32(v))), vcvtq_f64_s64(vmovl_high_s32(v))};
  }
  static float32x4_t to_ps(d v) { return vcvt_high_f32_f64(vcvt_f32_f64(v.lo), v.hi); }
  static d add(d a, d b) { return {vaddq_f64(a.lo, b.lo), vaddq_f64(a.hi, b.hi)}; }
  static d sub(d a, d b) { return {vsubq_f64(a.lo, b.lo), vsubq_f64(a.hi, b.hi)}; }
  static d mul(d a, d b) { return {vmulq_f64(a.lo, b.lo), vmulq_f64(a.hi, b.hi)}; }
  static d div(d a, d b) { return {vdivq_f64(a.lo, b.lo), vdivq_f64(a.hi, b.hi)}; }
  static d sqrt(d a) { return {vsqrtq_f64(a.lo), vsqrtq_f64(a.hi)}; }
  static d abs(d a) { return {vabsq_f64(a.lo), vabsq_f64(a.hi)}; }
};

}  // namespace

void fft_f_neon(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  fft_vec<neon_f>(n, re, im, bi, tw);
}

void level_db_neon(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  level_db_vec<neon_d>(re, im, db, n, full_scale);
}

void ratio_db_neon(const float *ratio, float *db, uint32_t n) { ratio_db_vec<neon_d>(ratio, db, n); }

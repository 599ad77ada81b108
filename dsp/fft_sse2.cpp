// SPDX-License-Identifier: MIT
// The transform and the levels laid out for SSE2, which every x86-64
// processor has: four single-precision or two double-precision lanes.
// Its lane operations are twins, on purpose, of those of the other
// instruction sets (fft_sse2.cpp, fft_avx2.cpp, fft_avx512.cpp, fft_neon.cpp):
// one set a file, each what the shared kernels (fft_kernel.h, level_kernel.h)
// ask of its lanes.
#include <emmintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/fft_sse2_lanes.h"
#include "dsp/level_kernel.h"

namespace {

struct sse2_f {
  using f = __m128;
  static constexpr uint32_t lanes = 4;
  static f load(const float *p) { return _mm_loadu_ps(p); }
  static void store(float *p, f v) { _mm_storeu_ps(p, v); }
  static f set1(float v) { return _mm_set1_ps(v); }
  static f add(f a, f b) { return _mm_add_ps(a, b); }
  static f sub(f a, f b) { return _mm_sub_ps(a, b); }
  static f mul(f a, f b) { return _mm_mul_ps(a, b); }
  static void transpose(f *r) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
};

// Four doubles as two halves.
struct sse2_d {
  using S = sse2_s;
  struct d {
    __m128d lo, hi;
  };
  static d set1(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
  static d from_ps(__m128 v) { return {_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}; }
  static d from_epi32(__m128i v) { return {_mm_cvtepi32_pd(v), _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE))}; }
  static __m128 to_ps(d v) { return _mm_movelh_ps(_mm_cvtpd_ps(v.lo), _mm_cvtpd_ps(v.hi)); }
  static d add(d a, d b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static d sub(d a, d b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static d mul(d a, d b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  static d div(d a, d b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
  static d sqrt(d a) { return {_mm_sqrt_pd(a.lo), _mm_sqrt_pd(a.hi)}; }
  static d abs(d a) {
    const __m128d sign = _mm_set1_pd(-0.0);
    return {_mm_andnot_pd(sign, a.lo), _mm_andnot_pd(sign, a.hi)};
  }
};

}  // namespace

void fft_f_sse2(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  fft_vec<sse2_f>(n, re, im, bi, tw);
}

void level_db_sse2(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  level_db_vec<sse2_d>(re, im, db, n, full_scale);
}

void ratio_db_sse2(const float *ratio, float *db, uint32_t n) { ratio_db_vec<sse2_d>(ratio, db, n); }

// SPDX-License-Identifier: MIT
// The transform and the levels laid out for AVX2: eight single-precision
// lanes, and the levels' doubles in two vectors of four. Compiled with
// -mavx2 (dsp/CMakeLists.txt) and entered only when the processor reports
// AVX2; no fused multiply-add.
// Its lane operations are twins, on purpose, of those of the other
// instruction sets (fft_sse2.cpp, fft_avx2.cpp, fft_avx512.cpp, fft_neon.cpp):
// one set a file, each what the shared kernels (fft_kernel.h, level_kernel.h)
// ask of its lanes.
#include <immintrin.h>

#include "dsp/fft_avx2_lanes.h"
#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"

namespace {

struct avx2_f {
  using f = __m256;
  static constexpr uint32_t lanes = 8;
  static f load(const float *p) { return _mm256_loadu_ps(p); }
  static void store(float *p, f v) { _mm256_storeu_ps(p, v); }
  static f set1(float v) { return _mm256_set1_ps(v); }
  static f add(f a, f b) { return _mm256_add_ps(a, b); }
  static f sub(f a, f b) { return _mm256_sub_ps(a, b); }
  static f mul(f a, f b) { return _mm256_mul_ps(a, b); }
  static void transpose(f *r) {
    const f t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const f t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const f t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const f t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const f u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const f u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const f u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const f u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  }
};

// Eight doubles as two halves, beside eight floats and 32-bit integers: two
// independent chains of the logarithm in every pass of the loop, where four
// lanes alone leave the processor waiting on each chain's divisions.
struct avx2_d {
  using S = avx2_s;
  struct d {
    __m256d lo, hi;
  };
  static d set1(double v) { return {_mm256_set1_pd(v), _mm256_set1_pd(v)}; }
  static d from_ps(__m256 v) {
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))};
  }
  static d from_epi32(__m256i v) {
    return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)),
            _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))};
  }
  static __m256 to_ps(d v) { return _mm256_set_m128(_mm256_cvtpd_ps(v.hi), _mm256_cvtpd_ps(v.lo)); }
  static d add(d a, d b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static d sub(d a, d b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  static d mul(d a, d b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  static d div(d a, d b) { return {_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
  static d sqrt(d a) { return {_mm256_sqrt_pd(a.lo), _mm256_sqrt_pd(a.hi)}; }
  static d abs(d a) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return {_mm256_andnot_pd(sign, a.lo), _mm256_andnot_pd(sign, a.hi)};
  }
};

}  // namespace

void fft_f_avx2(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  fft_vec<avx2_f>(n, re, im, bi, tw);
}

void level_db_avx2(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  level_db_vec<avx2_d>(re, im, db, n, full_scale);
}

void ratio_db_avx2(const float *ratio, float *db, uint32_t n) { ratio_db_vec<avx2_d>(ratio, db, n); }

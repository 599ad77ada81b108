// SPDX-License-Identifier: MIT
// The transform and the levels laid out for AVX2: eight single-precision
// lanes, and the levels' doubles in two vectors of four. Compiled with
// -mavx2 (dsp/CMakeLists.txt) and entered only when the processor reports
// AVX2; no fused multiply-add. The lanes' arithmetic is the shared one
// (vector_lanes.h); this unit adds the 8 x 8 transposition, the sign mask, the
// conversions and the square root of AVX2.
#include <immintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"
#include "dsp/vector_lanes.h"

namespace {

struct avx2_f : float_lanes<8> {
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
  static int mask(f v) { return _mm256_movemask_ps(v); }
};

// Eight doubles as two halves, beside eight floats and 32-bit integers: two
// independent chains of the logarithm in every pass of the loop, where four
// lanes alone leave the processor waiting on each chain's divisions.
struct avx2_d : double_lanes<avx2_f, 2> {
  static d from_ps(__m256 v) {
    return {{_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))}};
  }
  static d from_epi32(S::i e) {
    const __m256i v = __m256i(e);
    return {
        {_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))}};
  }
  static __m256 to_ps(d v) { return _mm256_set_m128(_mm256_cvtpd_ps(v.v[1]), _mm256_cvtpd_ps(v.v[0])); }
  static d sqrt(d a) { return {{_mm256_sqrt_pd(a.v[0]), _mm256_sqrt_pd(a.v[1])}}; }
};

}  // namespace

VZ_DSP_VECTOR_PATH(avx2, avx2_f, avx2_d)

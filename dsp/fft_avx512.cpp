// SPDX-License-Identifier: MIT
// The transform and the levels laid out for AVX-512: sixteen single-precision
// or eight double-precision lanes.
// Its lane operations are twins, on purpose, of those of the other
// instruction sets (fft_sse2.cpp, fft_avx2.cpp, fft_avx512.cpp, fft_neon.cpp):
// one set a file, each what the shared kernels (fft_kernel.h, level_kernel.h)
// ask of its lanes.
// Compiled with -mavx512f (dsp/CMakeLists.txt) and entered only when the
// processor reports AVX-512F; products and sums stay separate instructions
// (no fused multiply-add, -ffp-contract=off), so the results equal the
// literal code's to the bit.
// GCC 12 reports its own AVX-512 intrinsics (their undefined pass-through
// operand) as maybe uninitialised once they are inlined; clang has no such
// warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "dsp/fft_avx2_lanes.h"
#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"

namespace {

struct avx512_f {
  using f = __m512;
  static constexpr uint32_t lanes = 16;
  static f load(const float *p) { return _mm512_loadu_ps(p); }
  static void store(float *p, f v) { _mm512_storeu_ps(p, v); }
  static f set1(float v) { return _mm512_set1_ps(v); }
  static f add(f a, f b) { return _mm512_add_ps(a, b); }
  static f sub(f a, f b) { return _mm512_sub_ps(a, b); }
  static f mul(f a, f b) { return _mm512_mul_ps(a, b); }
  static void transpose(f *r) {
    f t[16], u[16];
    for (int k = 0; k < 16; k += 2) {
      t[k] = _mm512_unpacklo_ps(r[k], r[k + 1]);
      t[k + 1] = _mm512_unpackhi_ps(r[k], r[k + 1]);
    }
    for (int k = 0; k < 16; k += 4) {
      u[k] = _mm512_shuffle_ps(t[k], t[k + 2], 0x44);
      u[k + 1] = _mm512_shuffle_ps(t[k], t[k + 2], 0xEE);
      u[k + 2] = _mm512_shuffle_ps(t[k + 1], t[k + 3], 0x44);
      u[k + 3] = _mm512_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
    }
    // Rows 4a+b now hold, in each 128-bit lane j, the elements of row group
    // a, column 4j+b. Gather the 128-bit lanes.
    for (int k = 0; k < 4; k++) {
      t[k] = _mm512_shuffle_f32x4(u[k], u[k + 4], 0x88);
      t[k + 4] = _mm512_shuffle_f32x4(u[k], u[k + 4], 0xDD);
      t[k + 8] = _mm512_shuffle_f32x4(u[k + 8], u[k + 12], 0x88);
      t[k + 12] = _mm512_shuffle_f32x4(u[k + 8], u[k + 12], 0xDD);
    }
    for (int k = 0; k < 4; k++) {
      r[k] = _mm512_shuffle_f32x4(t[k], t[k + 8], 0x88);
      r[k + 8] = _mm512_shuffle_f32x4(t[k], t[k + 8], 0xDD);
      r[k + 4] = _mm512_shuffle_f32x4(t[k + 4], t[k + 12], 0x88);
      r[k + 12] = _mm512_shuffle_f32x4(t[k + 4], t[k + 12], 0xDD);
    }
  }
};

// Eight doubles; beside them eight floats and 32-bit integers in AVX2 vectors.
struct avx512_d {
  using S = avx2_s;
  using d = __m512d;
  static d set1(double v) { return _mm512_set1_pd(v); }
  static d from_ps(__m256 v) { return _mm512_cvtps_pd(v); }
  static d from_epi32(__m256i v) { return _mm512_cvtepi32_pd(v); }
  static __m256 to_ps(d v) { return _mm512_cvtpd_ps(v); }
  static d add(d a, d b) { return _mm512_add_pd(a, b); }
  static d sub(d a, d b) { return _mm512_sub_pd(a, b); }
  static d mul(d a, d b) { return _mm512_mul_pd(a, b); }
  static d div(d a, d b) { return _mm512_div_pd(a, b); }
  static d sqrt(d a) { return _mm512_sqrt_pd(a); }
  static d abs(d a) { return _mm512_abs_pd(a); }
};

}  // namespace

void fft_f_avx512(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  fft_vec<avx512_f>(n, re, im, bi, tw);
}

void level_db_avx512(const float *re, const float *im, float *db, uint32_t n, float full_scale) {
  level_db_vec<avx512_d>(re, im, db, n, full_scale);
}

void ratio_db_avx512(const float *ratio, float *db, uint32_t n) { ratio_db_vec<avx512_d>(ratio, db, n); }

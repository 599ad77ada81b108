// SPDX-License-Identifier: MIT
// The transform and the levels laid out for AVX-512: sixteen single-precision
// or eight double-precision lanes.
// Compiled with -mavx512f (dsp/CMakeLists.txt) and entered only when the
// processor reports AVX-512F; products and sums stay separate instructions
// (no fused multiply-add, -ffp-contract=off), so the results equal the
// literal code's to the bit. The lanes' arithmetic is the shared one
// (vector_lanes.h); this unit adds the 16 x 16 transposition, the sign mask,
// the conversions and the square root of AVX-512.
// GCC 12 reports its own AVX-512 intrinsics (their undefined pass-through
// operand) as maybe uninitialised once they are inlined; clang has no such
// warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"
#include "dsp/level_kernel.h"
#include "dsp/vector_lanes.h"

namespace {

struct avx512_f : float_lanes<16> {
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

// Eight doubles in one vector; beside them eight floats and 32-bit integers
// in AVX2 vectors.
struct avx512_s : float_lanes<8> {
  static int mask(f v) { return _mm256_movemask_ps(v); }
};

struct avx512_d : double_lanes<avx512_s, 1> {
  static d from_ps(__m256 v) { return {{_mm512_cvtps_pd(v)}}; }
  static d from_epi32(S::i e) { return {{_mm512_cvtepi32_pd(__m256i(e))}}; }
  static __m256 to_ps(d v) { return _mm512_cvtpd_ps(v.v[0]); }
  static d sqrt(d a) { return {{_mm512_sqrt_pd(a.v[0])}}; }
};

}  // namespace

VZ_DSP_VECTOR_PATH(avx512, avx512_f, avx512_d)

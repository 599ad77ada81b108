// The transform laid out for AVX-512: sixteen single-precision lanes.
// Compiled with -mavx512f (dsp/CMakeLists.txt) and entered only when the
// processor reports AVX-512F; products and sums stay separate instructions
// (no fused multiply-add, -ffp-contract=off), so the results equal the
// literal code's to the bit.
// GCC 12 reports its own AVX-512 intrinsics (their undefined pass-through
// operand) as maybe uninitialised once they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "dsp/fft_kernel.h"
#include "dsp/fft_paths.h"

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

}  // namespace

void fft_f_avx512(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw) {
  fft_vec<avx512_f>(n, re, im, bi, tw);
}

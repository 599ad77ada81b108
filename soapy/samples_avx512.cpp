// SPDX-License-Identifier: MIT
// The samples of a frame with AVX-512 (F): sixteen instants, the 128-bit
// blocks transposed so that each block holds four consecutive ones, then the
// 4 x 4 transpose in each block and a rotation for the halves. Compiled with
// -mavx512f (soapy/CMakeLists.txt), entered only when the processor reports
// AVX-512 F.
// GCC 12 reports the intrinsics' own undefined operand (their pass-through
// operand) as maybe uninitialised once they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "soapy/samples_kernel.h"

namespace {

struct avx512_ops {
  using v = __m512i;
  static constexpr int instants = 16;
  static v load(const uint16_t *p) { return _mm512_loadu_si512(p); }
  static void load_channels(const uint16_t *p, v *c) {
    // b_i = instants 4i ... 4i + 3, one a block.
    const v b0 = load(p), b1 = load(p + 32), b2 = load(p + 64), b3 = load(p + 96);
    const v u0 = _mm512_shuffle_i64x2(b0, b1, 0x44), u1 = _mm512_shuffle_i64x2(b0, b1, 0xEE);
    const v u2 = _mm512_shuffle_i64x2(b2, b3, 0x44), u3 = _mm512_shuffle_i64x2(b2, b3, 0xEE);
    // a_j = instants j, 4 + j, 8 + j, 12 + j, one a block.
    const v a0 = _mm512_shuffle_i64x2(u0, u2, 0x88), a1 = _mm512_shuffle_i64x2(u0, u2, 0xDD);
    const v a2 = _mm512_shuffle_i64x2(u1, u3, 0x88), a3 = _mm512_shuffle_i64x2(u1, u3, 0xDD);
    const v t0 = _mm512_unpacklo_epi32(a0, a1), t1 = _mm512_unpacklo_epi32(a2, a3);
    const v t2 = _mm512_unpackhi_epi32(a0, a1), t3 = _mm512_unpackhi_epi32(a2, a3);
    c[0] = _mm512_unpacklo_epi64(t0, t1);
    c[1] = _mm512_unpackhi_epi64(t0, t1);
    c[2] = _mm512_unpacklo_epi64(t2, t3);
    c[3] = _mm512_unpackhi_epi64(t2, t3);
  }
  static v swap(v x) { return _mm512_rol_epi32(x, 16); }
  static void store_cs16(int16_t *out, v x) { _mm512_storeu_si512(out, swap(x)); }
  static void store_cf32(float *out, v x) {
    const v s = swap(x);
    const v lo = _mm512_cvtepi16_epi32(_mm512_castsi512_si256(s));
    const v hi = _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(s, 1));
    const __m512 scale = _mm512_set1_ps(cf32_scale);
    _mm512_storeu_ps(out, _mm512_mul_ps(_mm512_cvtepi32_ps(lo), scale));
    _mm512_storeu_ps(out + 16, _mm512_mul_ps(_mm512_cvtepi32_ps(hi), scale));
  }
};

}  // namespace

namespace vzsoapy {

void samples_cs16_avx512(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                         void *const *buffs, size_t offset) {
  cs16_body<avx512_ops>(frame, first, count, chans, nchan, buffs, offset);
}

void samples_cf32_avx512(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                         void *const *buffs, size_t offset) {
  cf32_body<avx512_ops>(frame, first, count, chans, nchan, buffs, offset);
}

}  // namespace vzsoapy

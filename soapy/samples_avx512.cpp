// SPDX-License-Identifier: MIT
// The samples of a frame with AVX-512 (F): sixteen instants, each channel's
// pairs gathered from two loads at a time by a two-source permutation, the
// halves joined, and a rotation for the halves of each pair. Compiled with
// -mavx512f (soapy/CMakeLists.txt), entered only when the processor reports
// AVX-512 F.
// GCC 12 reports the intrinsics' own undefined operand (their pass-through
// operand) as maybe uninitialised once they are inlined; clang has no such
// warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "soapy/samples_kernel.h"

namespace {

struct avx512_ops {
  using v = __m512i;
  static v load(const uint16_t *p) { return _mm512_loadu_si512(p); }
  static void load_channels(const uint16_t *p, v *c) {
    // b_i = instants 4i ... 4i + 3, four channel pairs each.
    const v b0 = load(p), b1 = load(p + 32), b2 = load(p + 64), b3 = load(p + 96);
    // From two loads (instants 0 ... 7 of them), two channels' pairs: the
    // first in the low half, the second in the high half.
    const v pick01 = _mm512_set_epi32(29, 25, 21, 17, 13, 9, 5, 1, 28, 24, 20, 16, 12, 8, 4, 0);
    const v pick23 = _mm512_set_epi32(31, 27, 23, 19, 15, 11, 7, 3, 30, 26, 22, 18, 14, 10, 6, 2);
    const v lo01 = _mm512_permutex2var_epi32(b0, pick01, b1),
            hi01 = _mm512_permutex2var_epi32(b2, pick01, b3);
    const v lo23 = _mm512_permutex2var_epi32(b0, pick23, b1),
            hi23 = _mm512_permutex2var_epi32(b2, pick23, b3);
    c[0] = _mm512_shuffle_i64x2(lo01, hi01, 0x44);
    c[1] = _mm512_shuffle_i64x2(lo01, hi01, 0xEE);
    c[2] = _mm512_shuffle_i64x2(lo23, hi23, 0x44);
    c[3] = _mm512_shuffle_i64x2(lo23, hi23, 0xEE);
  }
  static v swap(v x) { return _mm512_rol_epi32(x, 16); }
  static v widen_lo(v s) { return _mm512_cvtepi16_epi32(_mm512_castsi512_si256(s)); }
  static v widen_hi(v s) { return _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(s, 1)); }
};

}  // namespace

VZ_SAMPLES_VECTOR_PATH(avx512, avx512_ops)
